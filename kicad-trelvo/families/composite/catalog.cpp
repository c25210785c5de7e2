// Catalogue records of the composite family, in catalogue order.
#include "kicad-trelvo/families/families.h"

#include <nlohmann/json.hpp>

#include "kicad-trelvo/families/composite/handlers.h"
#include "kicad-trelvo/verb_handler.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kCompositeSlice[] = {
    {.name = "kicad_read_sheet_file",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .run = serve_object<composite_verbs::read_sheet_file>},
    {.name = "kicad_compile",
     .risk = "read",
     .timeoutSeconds = 300,
     .mechanism = Mechanism::File,
     .run = serve_object<composite_verbs::compile>},
    {.name = "kicad_list_installed_libraries",
     .risk = "read",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .run = serve_object<composite_verbs::list_installed_libraries>},
    {.name = "kicad_replicate_layout",
     .risk = "write",
     .timeoutSeconds = 130,
     .mechanism = Mechanism::File,
     .run = serve_object<composite_verbs::replicate_layout>},
    {.name = "kicad_diff_pairs",
     .risk = "write",
     .timeoutSeconds = 60,
     .mechanism = Mechanism::File,
     .run = serve_object<composite_verbs::diff_pairs>},
};

}  // namespace

std::span<const VerbSpec> composite_catalogue() { return kCompositeSlice; }

}  // namespace trelvo
