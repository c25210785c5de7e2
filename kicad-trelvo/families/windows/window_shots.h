#pragma once
// A KiCad window's picture as the window, show and tour verbs report it: the
// host application's stored image (paths, size, shot id, coordinate map and
// the popups captured with it) and the local canvas probe (`canvas`).

#include "kicad-trelvo/families/windows/exports.h"
