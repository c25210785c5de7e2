#pragma once
// JLCPCB's two assembly tiers: a board measured as the tiers see it, and one
// tier's published limits turned into rule records. The engine's
// assembly_check and the order verbs judge through these.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace edachecks {

// Which parts the tiny-footprint and fiducial tests see.
enum class AssemblyScope {
  Placed,  // only the parts with a pad: what the assembler places
  Drawn,   // every part, and pads of no part whose name begins "FID"
};

// What a tinyFootprints entry gives as its footprint.
enum class TinyFootprintText {
  Pattern,    // the part's pattern (the footprint's name)
  Footprint,  // the part's footprint member as it stands (null when absent)
};

// parts, bottomSideParts, finestPitch, smallestChip, tinyFootprints,
// fiducials and throughHoleParts of a y-up board snapshot. A part's
// footprint name is its pattern, else its footprint.
nlohmann::json measure_assembly(const nlohmann::json& board, AssemblyScope scope, TinyFootprintText tiny_text);

struct TierInputs {
  double widthMm = 0, heightMm = 0;
  bool panel = false;  // the size is a panel's
  std::optional<double> thicknessMm{};
  std::optional<std::int64_t> copperLayers{};
  std::optional<std::uint64_t> linesWithoutLcsc{};  // none: no BOM was read
};

// The advice in the rule details, which names the caller's own tools.
struct TierAdvice {
  std::string_view panelTool{};      // steps the board into a panel
  std::string_view unreadStack{};    // after "thickness not read" and "layers not read"
  std::string_view addFiducials{};   // after "{n} fiducial(s) on the board: "
  std::string_view lcscNotChecked{}; // the LCSC rule's detail when no BOM was read
};

// {tier, ok, rules: [{rule, ok (null: not judged), detail}]} for "economic"
// or "standard".
nlohmann::json assembly_tier(std::string_view tier, const nlohmann::json& measures, const TierInputs& in,
                             const TierAdvice& advice);

}  // namespace edachecks
