#pragma once
// Add-on fetches with the maker's private wiki behind them: a wiki page that
// answers 404, 401 or 403 to an anonymous fetch is fetched once more through
// the host application, which is signed in to the wiki as the user. Every
// other URL, and every local file, is the inner fetch's alone. What comes
// back is still checked against its repository's digest by the caller.
#include <string>

#include "kicad-core/kicad_env/pcm_repository.h"

namespace kcore {

PcmFetch pcm_fetch_with_wiki_fallback(PcmFetch inner, std::string wiki_origin);
// The same for a package saved to a file; the host's copy is checked against
// the pin before it is written.
PcmSave pcm_save_with_wiki_fallback(PcmSave inner, std::string wiki_origin);

}  // namespace kcore
