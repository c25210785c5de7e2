// Catalogue records of the report family, in catalogue order.
#include "kicad-trelvo/families/families.h"

namespace trelvo {
namespace {

// Agents read these texts, so they are kept exactly as published.
constexpr VerbSpec kReportSlice[] = {
    {.name = "kicad_board_report",
     .risk = "write",
     .timeoutSeconds = 900,
     .mechanism = Mechanism::File},
};

}  // namespace

std::span<const VerbSpec> report_catalogue() { return kReportSlice; }

}  // namespace trelvo
