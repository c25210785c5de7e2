#pragma once
// The typed board: what the closed-board editors, routing, placement and
// checks read from a .kicad_pcb text, and loading a board for an edit with
// KiCad's lock file honoured. Lengths are millimetres and angles degrees as in
// the file, in KiCad's frame (y down).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kicad-core/base/util.h"
#include "kicad-core/geometry/outline_ring.h"
#include "kicad-core/geometry/turns.h"
#include "kicad-core/sexpr/footprint_field.h"
#include "kicad-platform/files.h"
#include "kicad-platform/process_names.h"

namespace kcore {

class TokenTree;
struct TokenTreePrune;

// Boards of this file version and later refer to nets by name only.
inline constexpr std::int64_t kNetsByNameVersion = 20260206;

struct PcbPoint {
  double x = 0;
  double y = 0;
  bool operator==(const PcbPoint&) const = default;
};

struct PcbLayer {
  std::string ordinal;  // "0"
  std::string name;     // "F.Cu"
  std::string kind;     // signal, user, ...
  std::optional<std::string> user_name;
};

struct PcbNet {
  std::optional<std::int64_t> code;  // absent for nets gathered by name
  std::string name;
};

struct NetRef {
  std::optional<std::int64_t> code;
  std::optional<std::string> name;
  bool operator==(const NetRef&) const = default;
};

// The points of a (pts ...) list as written: each (xy x y), and each
// (arc (start) (mid) (end)) with all three points as three in a row whose
// first place is listed in `arcs`. Pour fills make these the bulk of a
// board, so they stay flat.
struct PcbPath {
  std::vector<PcbPoint> points;
  std::vector<std::size_t> arcs;  // ascending
};
// The path as the geometry toolkit reads it (outline_ring, outline_extent).
geo::ArcPath arc_path(const PcbPath& path);

// A drawn shape as written: a gr_* item, an fp_* item (fp_text aside) on
// copper or Edge.Cuts, or a custom pad's primitive, in the coordinates of
// whatever holds it.
struct PcbDrawing {
  std::string head;  // gr_line, fp_arc, gr_poly, ...
  std::string layer;
  std::optional<PcbPoint> start, mid, end, center;
  std::optional<double> angle;  // legacy arcs, whose start is the centre
  PcbPath pts;
  double width = 0;       // the stroke's width, else (width w), else 0
  bool has_fill = false;  // a (fill ...) is written
  bool filled = false;    // and it says yes or solid
  std::string net;        // the net's name; "" for none
};

struct PcbZoneFill {
  std::optional<std::string> layer;
  PcbPath pts;
};

struct PcbZone {
  NetRef net;
  std::optional<std::string> name;
  std::optional<std::int64_t> priority;
  std::optional<std::string> layer;
  std::vector<std::string> layers;
  std::optional<std::string> uuid;  // (uuid …), else the (tstamp …) of older boards
  std::string net_name;               // "" for none
  PcbPath outline;                    // (polygon (pts ...))
  std::vector<PcbZoneFill> fills;     // (filled_polygon ...) in order
  bool hatched = false;               // (fill (mode hatch))
  // A rule area's (keepout ...) settings by name; none for a pour.
  std::optional<std::map<std::string, std::string>> keepout;
};

// Board items in file order, so that readers of several kinds at once keep it.
enum class PcbItemKind : std::uint8_t { Segment, Arc, Via, Footprint, Zone, Drawing };

struct PcbAt {
  double x = 0;
  double y = 0;
  std::optional<double> rotation;
};

struct PcbPad {
  std::string number;
  std::string pad_type;
  std::string shape;
  std::optional<double> x, y, rotation;  // footprint coordinates
  std::optional<double> width, height;
  std::optional<NetRef> net;
  std::vector<std::string> layers;
  std::string net_name;  // "" for none
  double drill = 0;      // the smallest number of (drill ...); 0 without one
  std::optional<double> delta_x, delta_y;  // (rect_delta ...)
  bool circle_anchor = false;              // custom pads: (options (anchor circle))
  std::vector<PcbDrawing> primitives;      // custom pads: every list of (primitives ...)
};

struct PcbFootprint {
  std::optional<PcbAt> at;
  std::string lib_id;
  std::string reference;
  std::string value;
  std::string sheetname;
  std::string sheetfile;
  std::string attr;
  std::optional<std::string> layer, uuid, path;
  std::map<std::string, std::string> properties;
  std::vector<PcbPad> pads;
  std::size_t pad_count = 0;
  std::vector<PcbPoint> courtyard_points;  // footprint coordinates
  std::vector<std::pair<PcbPoint, PcbPoint>> courtyard_edges;
  bool locked = false;
  std::vector<std::string> attributes;  // every atom of (attr ...)
  bool has3d = false;                   // a (model ...) that is not hidden
  std::vector<PcbDrawing> drawings;     // on copper or Edge.Cuts, footprint coordinates
  std::vector<PcbZone> zones;
  std::vector<PcbItemKind> order;       // Drawing and Zone, as written
};

struct PcbSegment {
  std::optional<PcbPoint> start, end;
  std::optional<double> width;
  std::optional<std::string> layer, uuid;
  NetRef net;
  std::string net_name;  // "" for none
};

struct PcbArc {
  std::optional<PcbPoint> start, mid, end;
  std::optional<double> width;
  std::optional<std::string> layer, uuid;
  NetRef net;
  std::string net_name;  // "" for none
};

struct PcbVia {
  std::optional<PcbPoint> at;
  std::optional<double> size, drill;
  std::vector<std::string> layers;
  std::optional<std::string> layer;  // a (layer ...) in place of (layers ...)
  std::string net_name;              // "" for none
  std::optional<std::string> via_type;  // blind, micro; absent for a through via
  std::optional<std::string> uuid;
  NetRef net;
};

struct OutlineBox {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0, width = 0, height = 0;  // to 0.001 mm
};

struct ModelClause {
  std::string path;
  double offset[3] = {0, 0, 0};
  double scale[3] = {1, 1, 1};
  double rotate[3] = {0, 0, 0};
  bool hidden = false;
};

struct Pcb {
  std::string path;  // as the caller labelled the text
  std::optional<std::string> version, generator, paper;
  std::optional<double> thickness;  // (general (thickness t))
  // title, date, rev, company when not empty; "comment_N" for every comment.
  std::map<std::string, std::string> title_block;
  std::vector<PcbLayer> layers;
  std::vector<PcbNet> nets;
  std::vector<PcbFootprint> footprints;
  std::vector<PcbSegment> segments;
  std::vector<PcbVia> vias;
  std::vector<PcbZone> zones;
  std::optional<OutlineBox> outline;
  // The closed loops the Edge.Cuts items make (file frame, arcs flattened),
  // largest first; empty when nothing closes.
  std::vector<std::vector<geo::Pt>> outline_loops;
  bool nets_by_name = false;
  // What the board model's geometry reads besides the above.
  std::vector<std::string> copper_layers;  // front, inner by number, back
  std::vector<PcbArc> arcs;
  std::vector<PcbDrawing> drawings;     // gr_* on copper or Edge.Cuts
  std::vector<PcbItemKind> order;       // every item above and below, as written

  nlohmann::json general() const;           // {"thickness": t} or {}
  nlohmann::json title_block_json() const;  // the title block's texts
};

// The board text read into a Pcb. Fails only with "Empty S-expression" (no
// token) or "not an s-expression document" (the first expression is an atom),
// both with the code "board_unparsable"; everything else is read leniently.
// The root's head is not checked here.
//
// `Geometry` also reads what the board model's geometry needs (arcs, drawings
// on copper and Edge.Cuts, pour outlines and fills, rule areas, custom pad
// primitives, the items' order); edits that only look up
// parts and nets leave it out, for a pour's fill is most of a board's text.
// `Copper` is `Parts` without reading footprint drawings, pour fills or text
// caches at all (they are most of a large board's text): pads, nets, layers,
// tracks, vias and pours' nets are read alike, but footprints have no
// courtyard and the board no outline. For writes of new copper.
// `Model` is `Geometry` for a reading only the board model uses: a
// footprint's property table keeps only its Reference and Value.
// `Footprints` is `Parts` without tracks, vias or pours, neither read nor
// built into the tree: for checks that look at footprints and the outline
// alone (a move), as tracks and pours are most of what is left of a board.
enum class PcbDetail { Parts, Geometry, Copper, Model, Footprints };
// The lists a tree built only for a read with `detail` may leave out; none
// when it reads them all.
const TokenTreePrune* unread_lists(PcbDetail detail);
Result<Pcb> parse_pcb(std::string_view text, std::string path_label,
                      PcbDetail detail = PcbDetail::Parts);
// The same, and `also_read` sees the same tree once the board is read, so a
// second reader of the board parses nothing again.
Result<Pcb> parse_pcb(std::string_view text, std::string path_label, PcbDetail detail,
                      const std::function<void(TokenTree)>& also_read);
// The same from a tree already read; `root` is a list.
Pcb read_pcb(TokenTree root, std::string path_label, PcbDetail detail = PcbDetail::Parts);
// Fails exactly as parse_pcb would, without building the board or its tree:
// for edits that only prove their result is still a board.
Status check_pcb_text(std::string_view text);

// A net reference as replies and edits write it: the name (a JSON string) on
// a board whose nets go by name, else the code (a JSON integer) or null.
nlohmann::json net_ref_json(bool nets_by_name, const NetRef& net);

// Whether any segment carries a width that is present and not zero.
bool any_segment_width(const Pcb& pcb);
// The widths, in file order, of the segments with a non-zero width whose net
// reference (as net_ref_json writes it) equals `net`.
std::vector<double> segment_widths_on_net(const Pcb& pcb, const nlohmann::json& net);

// One (model ...) clause of a footprint, and every such clause in order.
ModelClause read_model_clause(TokenTree model);
std::vector<ModelClause> read_model_clauses(TokenTree footprint);

// The positions, in list order, among the (layer ...) entries of a
// (stackup ...) list, of those whose (type ...) is exactly "copper".
std::vector<std::size_t> copper_stackup_positions(TokenTree stackup);

// ---- loading a board for an edit ----

struct LoadedBoard {
  Pcb pcb;
  std::string path;     // as the caller passed it
  kplat::FileText text;  // the whole file as read
};

struct BoardFile {
  std::string path;     // as the caller passed it
  kplat::FileText text;  // the whole file as read: valid UTF-8 that starts with "(kicad_pcb"
};

struct NetChoice {
  std::optional<std::int64_t> code;
  std::string name;
  bool by_name = false;  // the board's nets_by_name
  // The net as replies and edits write it (net_ref_json of code and name).
  nlohmann::json net() const;
};

// One pad in board coordinates.
struct PlacedPad {
  std::string reference;
  std::string number;
  std::string name;  // reference "." number, e.g. R1.2
  std::optional<std::int64_t> net_code;
  std::string net_name;
  bool by_name = false;  // the board's nets_by_name
  std::string pad_type;
  std::vector<std::string> layers;
  std::string footprint_layer;
  std::string lib_id;
  double x = 0, y = 0;  // rounded to 0.000001 mm

  // net_ref_json of the pad's net: "" or null for a pad without one.
  nlohmann::json net() const;
};

// Which KiCad programs run; replaced in tests that must not depend on what
// else runs on the machine.
using KicadProcessProbe = std::function<kplat::KicadProcesses()>;

// "~" + file name + ".lck" beside the document, when that file exists.
std::optional<std::filesystem::path> kicad_lock_file(const std::filesystem::path& document);

// Whether a lock file may be one that a crashed KiCad on this machine left
// behind: unreadable as JSON, without a hostname, or naming this machine. A
// lock naming another machine is never taken for stale.
bool lock_is_ours_or_broken(const std::filesystem::path& lock);

// This machine's name for comparing with a lock file's "hostname":
// COMPUTERNAME, else HOSTNAME, else the system's host name; empty if unknown.
std::string this_machine_name();

// The board file named (none or empty: "missing_arg"), read and parsed.
// Unless read_only, a board KiCad holds open is refused ("board_open") after
// a stale lock left by a crashed KiCad on this machine has been cleared.
// Errors carry their reason; the verb words the advice.
Result<LoadedBoard> load_board_for_edit(const std::optional<std::string>& file, bool read_only,
                                        const KicadProcessProbe& probe = {});
// load_board_for_edit(file, true) read with PcbDetail::Geometry, and the
// standard revision from that same parse. A text the standard reads refuse
// has no standard revision; its board is then read as load_board_for_edit
// reads it, with the same failures. `while_hashing`, when given, reads the
// parsed board on the caller's thread while the revision is worked out
// beside it; it is not called for a text the standard reads refuse. With
// BoardBytes::View the caller checks board.text.changed() before answering.
// A caller that only answers from the bytes may take a view of the file
// (kplat::FileText), checking `changed()` before it answers; bytes that go
// back into the file are a copy, which no other program can change.
enum class BoardBytes { Copy, View };
struct LoadedBoardRevision {
  LoadedBoard board;
  std::optional<std::string> standardRevision;
  std::optional<std::string> textHash;  // sha256_hex of board.text, hashed beside the parse
};
// `detail` is what the caller reads of board.pcb; a board whose revision is
// not known from an earlier read of the same text is read in full geometry.
Result<LoadedBoardRevision> load_board_with_revision(const std::optional<std::string>& file,
                                                     const std::function<void(const Pcb&)>& while_hashing,
                                                     BoardBytes bytes, PcbDetail detail = PcbDetail::Geometry);
// The same for a write of new copper, read with PcbDetail::Copper.
Result<LoadedBoard> load_board_for_copper(const std::optional<std::string>& file,
                                          const KicadProcessProbe& probe = {});
// Every step of load_board_for_edit but the parse, with the same failures,
// the bytes as `bytes` asks (BoardBytes above).
Result<BoardFile> read_board_for_edit(const std::optional<std::string>& file, bool read_only,
                                      const KicadProcessProbe& probe = {}, BoardBytes bytes = BoardBytes::Copy);

// "board_unparsable" when the board file's first list never closes (the
// file is cut short), as every board reader refuses it, judged in one scan
// that builds no tree; any other file passes, for the steps that read it to
// judge: for a verb that hands the board on to steps of its own.
Status check_board_closes(const std::string& file);

// A net asked for: a name, a whole number (a code on boards with a numeric
// net table; 0 is the unconnected net on boards by name), or a value no net
// answers to (a fraction, a boolean, a list). `shown` quotes the ask in the
// refusal.
struct NetAsk {
  std::variant<std::string, std::int64_t, std::monostate> key;
  std::string shown;
};
// The ask for a name ("" is no net).
NetAsk net_named(std::string name);

// The board's net named exactly by `requested`. Fails with "unknown_net".
Result<NetChoice> resolve_net_name(const Pcb& pcb, const NetAsk& requested);

// A footprint's pose as the file writes it (0, 0, 0 without one).
geo::Pose footprint_pose(const PcbFootprint& fp);
// A pad as the toolkit places it: position, size and written angle (a
// missing size or angle counts 0).
geo::PadLocal pad_local(const PcbPad& pad);

// One pad of the board where it stands: its footprint, the pad as read and
// its rectangle in the board frame (centre not rounded).
struct PadOnBoard {
  const PcbFootprint* footprint = nullptr;
  const PcbPad* pad = nullptr;
  geo::PadFrame frame;
};
// Every pad with both local coordinates, footprints and pads in board order.
std::vector<PadOnBoard> pads_on_board(const Pcb& pcb);
// Whether a pad whose layers are `layers` has copper on `layer`: the layer
// itself, "*.Cu", or the outer pair written as "F&B.Cu".
bool layers_have_copper_on(const std::vector<std::string>& layers, std::string_view layer);
// The same pads as records, each centre rounded to 0.000001 mm.
std::vector<PlacedPad> collect_board_pads(const Pcb& pcb);

// The next layer-table entry at or after `it` whose name ends with ".Cu";
// `it` is left after it. None when no further entry matches.
std::optional<std::string> first_copper_layer(std::vector<PcbLayer>::const_iterator& it,
                                              std::vector<PcbLayer>::const_iterator end);
std::vector<std::string> copper_layer_names(const std::vector<PcbLayer>& layers);

// The value that occurs most often (exact equality), the smaller on a tie.
std::optional<double> most_common_value(std::vector<double> values);

}  // namespace kcore
