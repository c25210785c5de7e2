#include "kicad-platform/version.h"
