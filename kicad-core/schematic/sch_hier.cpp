#include "kicad-core/schematic/sch_hier.h"

#include <algorithm>
#include <deque>
#include <functional>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sch_reasons.h"
#include "kicad-core/schematic/symbols.h"
#include "kicad-core/sexpr/numbers.h"

namespace kcore {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxEntries = 2000;

double num_or_zero(const SexprNode* node, std::size_t i) {
  return node ? sexpr_arg_f64(*node, i).value_or(0) : 0;
}

}  // namespace

SheetRecord read_sheet_node(const SexprNode& sheet) {
  SheetRecord r;
  r.uuid = node_uuid(sheet).value_or("");
  r.name = sheet_field_value(sheet, SheetField::Name).value_or("");
  r.file = sheet_field_value(sheet, SheetField::File).value_or("");
  const SexprNode* at = sexpr_find_child(sheet, "at");
  r.x = num_or_zero(at, 0);
  r.y = num_or_zero(at, 1);
  if (const SexprNode* size = sexpr_find_child(sheet, "size")) {
    const auto w = sexpr_arg_f64(*size, 0);
    const auto h = sexpr_arg_f64(*size, 1);
    if (w && h) {
      r.w = *w;
      r.h = *h;
    }
  }
  for (const SexprNode& c : sexpr_children(sheet)) {
    if (sexpr_head_is(c, "pin")) {
      SheetPinRecord p;
      p.uuid = node_uuid(c).value_or("");
      p.name = sexpr_arg(c, 0).value_or("");
      if (c.children.size() > 2 && c.children[2].is_atom()) p.shape = *sexpr_arg(c, 1);
      p.sheet_uuid = r.uuid;
      p.sheet_name = r.name;
      const SexprNode* pat = sexpr_find_child(c, "at");
      p.x = num_or_zero(pat, 0);
      p.y = num_or_zero(pat, 1);
      p.angle = num_or_zero(pat, 2);
      r.pins.push_back(std::move(p));
    }
  }
  if (const SexprNode* inst = sexpr_find_child(sheet, "instances")) {
    for (const SexprNode& project : sexpr_children(*inst)) {
      if (!sexpr_head_is(project, "project")) continue;
      for (const SexprNode& path : sexpr_children(project)) {
        if (!sexpr_head_is(path, "path")) continue;
        r.instances.emplace_back(sexpr_arg(path, 0).value_or(""), sexpr_child_value(path, "page").value_or(""));
      }
    }
  }
  return r;
}

std::vector<SheetRecord> sheet_records(const SexprNode& list) {
  std::vector<SheetRecord> out;
  for (const SexprNode& c : sexpr_children(list))
    if (sexpr_head_is(c, "sheet")) out.push_back(read_sheet_node(c));
  return out;
}

fs::path resolve_sheet_file(const fs::path& parent_file, std::string_view written) {
  std::string name(written);
  std::replace(name.begin(), name.end(), '\\', '/');
  if ((!name.empty() && name[0] == '/') || (name.size() > 1 && name[1] == ':')) return fs::path(name);
  const fs::path folder = parent_file.has_parent_path() ? parent_file.parent_path() : fs::path(".");
  return folder / name;
}

bool same_file(const fs::path& a, const fs::path& b) {
  auto canon = [](const fs::path& p) {
    // Weakly: a name through a folder that does not exist yet (a new
    // child's "../x.kicad_sch") still meets the file it names.
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p : c;
  };
  const fs::path ca = canon(a), cb = canon(b);
  return std::equal(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::optional<std::size_t> find_loaded_file(const std::vector<LoadedSheetFile>& files, const fs::path& p) {
  for (std::size_t i = 0; i < files.size(); ++i)
    if (same_file(files[i].path, p)) return i;
  return std::nullopt;
}

bool same_sheet_path(const fs::path& a, const fs::path& b) {
  auto form = [](const fs::path& p) {
    std::string s = to_forward_slashes(p);
#ifdef _WIN32
    s = ascii_lower(s);
#endif
    return s;
  };
  if (form(a) == form(b)) return true;
  // Weakly: a new file and a name through a folder that is not there yet
  // still meet their existing spelling.
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

void collect_subtree(const SheetTree& tree, std::size_t entry, std::vector<std::size_t>& out) {
  out.push_back(entry);
  for (std::size_t i = entry + 1; i < tree.entries.size(); ++i)
    if (tree.entries[i].parent == entry && tree.entries[i].file_index) collect_subtree(tree, i, out);
}

std::vector<std::string> sheets_using_file(const std::vector<SheetEntry>& entries, const fs::path& p) {
  std::vector<std::string> out;
  for (const SheetEntry& e : entries)
    if (e.file_index && same_file(e.file, p)) out.push_back(e.path);
  return out;
}

std::vector<fs::path> instance_paths_of_file(const SheetContext& context) {
  std::vector<fs::path> out{context.sheet};
  const auto& entries = context.tree.entries;
  for (const SheetEntry& e : entries) {
    if (!e.file_index || !same_file(e.file, context.sheet)) continue;
    for (auto up = e.parent; up; up = entries[*up].parent) out.push_back(entries[*up].file);
  }
  return out;
}

Result<SheetTree> load_sheet_tree(const fs::path& root) {
  Result<SchematicSheet> doc = read_schematic(root);
  if (!doc) return doc.error();
  const auto root_uuid = sexpr_child_value(doc->doc.root, "uuid");
  if (!root_uuid) return core_error("sheet_unparsable", "the root sheet has no (uuid ..)");
  SheetTree tree;
  tree.root = root;
  SheetEntry top;
  top.file_index = 0;
  top.path = "/" + *root_uuid;
  top.sheet_path = "/";
  top.file = root;
  top.name = "Root";
  if (const SexprNode* si = sexpr_find_child(doc->doc.root, "sheet_instances")) {
    for (const SexprNode& p : sexpr_children(*si)) {
      if (!sexpr_head_is(p, "path")) continue;
      const auto a = sexpr_arg(p, 0);
      if (a && *a == "/") {
        top.page = sexpr_child_value(p, "page");
        break;
      }
    }
  }
  tree.files.push_back({root, std::move(*doc)});
  tree.entries.push_back(std::move(top));

  std::vector<fs::path> ancestors{root};
  std::function<void(std::size_t)> expand = [&](std::size_t index) {
    if (tree.entries.size() > kMaxEntries) return;
    // Copy what we need: pushing entries may move the vector.
    const std::size_t file_index = *tree.entries[index].file_index;
    const std::vector<SheetRecord> sheets = sheet_records(tree.files[file_index].sheet.doc.root);
    for (const SheetRecord& rec : sheets) {
      const SheetEntry& parent = tree.entries[index];
      SheetEntry child;
      child.parent = index;
      child.path = parent.path + "/" + rec.uuid;
      child.sheet_path = parent.sheet_path + rec.name + "/";
      child.file = resolve_sheet_file(parent.file, rec.file);
      child.name = rec.name;
      child.uuid = rec.uuid;
      child.depth = parent.depth + 1;
      for (const auto& [path, page] : rec.instances)
        if (path == parent.path) {
          if (!page.empty()) child.page = page;
          break;
        }
      std::error_code ec;
      if (trim_ws(rec.file).empty()) {
        child.problem = "the sheet names no file";
      } else if (std::any_of(ancestors.begin(), ancestors.end(),
                             [&](const fs::path& a) { return same_file(a, child.file); })) {
        child.problem = "recursive sheet: the file is already an ancestor";
      } else if (!fs::is_regular_file(child.file, ec)) {
        child.problem = "file missing";
      } else if (auto loaded = find_loaded_file(tree.files, child.file)) {
        child.file_index = *loaded;
      } else {
        Result<SchematicSheet> sub = read_schematic(child.file);
        if (!sub) {
          child.problem = sub.error().message;
        } else {
          tree.files.push_back({child.file, std::move(*sub)});
          child.file_index = tree.files.size() - 1;
        }
      }
      child.sheet = rec;
      const bool ok = !child.problem.has_value();
      const fs::path child_file = child.file;
      tree.entries.push_back(std::move(child));
      if (ok) {
        ancestors.push_back(child_file);
        expand(tree.entries.size() - 1);
        ancestors.pop_back();
      }
    }
  };
  expand(0);
  return tree;
}

std::optional<fs::path> find_root_schematic(const fs::path& sheet) {
  if (!sheet.has_parent_path()) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(sheet.parent_path(), ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> projects;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".kicad_pro") projects.push_back(it->path());
  }
  std::sort(projects.begin(), projects.end());
  if (!sheet.has_stem()) return std::nullopt;
  auto twin = [&](const fs::path& pro) -> std::optional<fs::path> {
    fs::path t = pro;
    t.replace_extension(".kicad_sch");
    std::error_code e2;
    if (fs::is_regular_file(t, e2)) return t;
    return std::nullopt;
  };
  for (const fs::path& pro : projects)
    if (pro.stem() == sheet.stem()) {
      if (auto t = twin(pro)) return t;
      break;
    }
  for (const fs::path& pro : projects)
    if (auto t = twin(pro)) return t;
  return std::nullopt;
}

Result<SheetContext> locate_sheet_in_hierarchy(const fs::path& sheet, const std::optional<fs::path>& root) {
  fs::path chosen = root ? *root : find_root_schematic(sheet).value_or(sheet);
  auto tree = load_sheet_tree(chosen);
  if (!tree) return tree.error();
  SheetContext ctx;
  ctx.sheet = sheet;
  if (auto idx = find_loaded_file(tree->files, sheet); idx && !sheets_using_file(tree->entries, sheet).empty()) {
    ctx.tree = std::move(*tree);
    ctx.edited = *idx;
    return ctx;
  }
  if (root)
    return core_error("not_found", sheet.string() + " is not a sheet of the hierarchy under " + root->string());
  auto own = load_sheet_tree(sheet);
  if (!own) return own.error();
  ctx.tree = std::move(*own);
  ctx.edited = 0;
  ctx.notes.push_back(sheet.string() + " is not reachable from the project root " + chosen.string() +
                      "; it was edited as its own root.");
  return ctx;
}

std::optional<InstanceScope> sheet_instance_paths(const fs::path& sheet, const SexprNode& sheet_root) {
  const std::optional<fs::path> root = find_root_schematic(sheet);
  if (!root) return std::nullopt;
  const std::string project = file_stem_string(*root);
  if (same_file(*root, sheet)) {
    const auto uuid = sexpr_child_value(sheet_root, "uuid");
    if (!uuid) return std::nullopt;
    return InstanceScope{{"/" + *uuid}, project};
  }
  Result<SchematicSheet> top = read_schematic_as_written(*root);
  if (!top) return std::nullopt;
  const auto root_uuid = sexpr_child_value(top->doc.root, "uuid");
  if (!root_uuid) return std::nullopt;
  std::vector<std::string> out;
  std::vector<fs::path> ancestors{*root};
  std::deque<LoadedSheetFile> loaded;  // stable addresses while a walk reads one
  std::size_t visited = 0;
  std::function<void(const SexprNode&, const fs::path&, const std::string&)> walk =
      [&](const SexprNode& doc, const fs::path& file, const std::string& path) {
        for (const SheetRecord& rec : sheet_records(doc)) {
          if (++visited > kMaxEntries) return;
          const fs::path child = resolve_sheet_file(file, rec.file);
          const std::string child_path = path + "/" + rec.uuid;
          if (same_file(child, sheet)) {
            out.push_back(child_path);
            continue;
          }
          std::error_code ec;
          if (trim_ws(rec.file).empty() || !fs::is_regular_file(child, ec) ||
              std::any_of(ancestors.begin(), ancestors.end(), [&](const fs::path& a) { return same_file(a, child); }))
            continue;
          // A sheet used more than once is read once.
          auto known = std::find_if(loaded.begin(), loaded.end(),
                                    [&](const LoadedSheetFile& f) { return same_file(f.path, child); });
          if (known == loaded.end()) {
            Result<SchematicSheet> sub = read_schematic_as_written(child);
            if (!sub) continue;
            loaded.push_back({child, std::move(*sub)});
            known = std::prev(loaded.end());
          }
          ancestors.push_back(child);
          walk(known->sheet.doc.root, child, child_path);
          ancestors.pop_back();
        }
      };
  walk(top->doc.root, *root, "/" + *root_uuid);
  if (out.empty()) return std::nullopt;
  return InstanceScope{std::move(out), project};
}

std::string hierarchy_project_name(const SheetContext& context) {
  const fs::path& root = context.tree.root;
  if (root.has_stem()) {
    fs::path pro = root;
    pro.replace_extension(".kicad_pro");
    std::error_code ec;
    if (fs::exists(pro, ec)) return file_stem_string(root);
  }
  return document_project_name(context.tree.files[0].sheet);
}

const SexprNode& edited_root(const SheetContext& context) { return context.tree.files[context.edited].sheet.doc.root; }

SexprNode& edited_root_mut(SheetContext& context) {
  context.tree.changed.insert(context.edited);
  return context.tree.files[context.edited].sheet.doc.root;
}

std::vector<SheetRecord> collect_sheet_records(const SheetContext& context) {
  return sheet_records(edited_root(context));
}

SheetRecord sheet_record_at(const SheetContext& context, std::size_t index) {
  return read_sheet_node(edited_root(context).children.at(index));
}

std::size_t count_sheets_named(const std::vector<SheetRecord>& records, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [&](const SheetRecord& r) { return r.name == name; }));
}

Result<std::size_t> find_sheet(const SheetContext& context, std::string_view key) {
  const SexprNode& root = edited_root(context);
  std::vector<std::size_t> hits;
  std::vector<std::string> names;
  const std::string lower = ascii_lower(key);
  for (std::size_t i = 0; i < root.children.size(); ++i) {
    const SexprNode& c = root.children[i];
    if (!sexpr_head_is(c, "sheet")) continue;
    const auto name = sheet_field_value(c, SheetField::Name);
    if (name) names.push_back(*name);
    const auto uuid = node_uuid(c);
    if ((uuid && *uuid == key) || (name && ascii_lower(*name) == lower)) hits.push_back(i);
  }
  if (hits.size() == 1) return hits[0];
  if (hits.size() > 1)
    return core_error("not_found", std::to_string(hits.size()) + " sheets are named " + std::string(key) +
                                       "; pass the sheet's uuid instead");
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  return core_error("not_found", "no sheet named or with uuid " + std::string(key) + " on this sheet (sheets here: " +
                                     (names.empty() ? std::string("none") : list) + ")");
}

Result<std::size_t> find_sheet_pin(const SheetContext& context, std::size_t sheet_index, std::string_view key) {
  const SexprNode& sheet = edited_root(context).children.at(sheet_index);
  std::vector<std::size_t> hits;
  std::string names;
  for (std::size_t i = 0; i < sheet.children.size(); ++i) {
    const SexprNode& c = sheet.children[i];
    if (!sexpr_head_is(c, "pin")) continue;
    const auto name = sexpr_arg(c, 0);
    if (name) names += (names.empty() ? "" : ", ") + *name;
    const auto uuid = node_uuid(c);
    if ((name && *name == key) || (uuid && *uuid == key)) hits.push_back(i);
  }
  if (hits.size() == 1) return hits[0];
  if (hits.size() > 1)
    return core_error("not_found",
                      std::to_string(hits.size()) + " pins are named " + std::string(key) + "; pass the pin's uuid");
  return core_error("not_found", "sheet has no pin " + std::string(key) + " (pins: " + names + ")");
}

const SexprNode* sheet_document(const SheetTree& tree, std::size_t entry) {
  const auto& fi = tree.entries.at(entry).file_index;
  if (!fi) return nullptr;
  return &tree.files[*fi].sheet.doc.root;
}

json sheet_tree_json(const SheetTree& tree, std::size_t entry) {
  const SheetEntry& e = tree.entries.at(entry);
  json out;
  out["name"] = e.name;
  out["path"] = e.path;
  out["sheetPath"] = e.sheet_path;
  out["page"] = e.page ? json(*e.page) : json(nullptr);
  out["depth"] = e.depth;
  out["exists"] = e.file_index.has_value();
  out["file"] = to_forward_slashes(e.file);
  if (!e.parent) {
    if (auto u = sexpr_child_value(tree.files[0].sheet.doc.root, "uuid")) out["uuid"] = *u;
  } else {
    out["uuid"] = e.uuid.value_or("");
  }
  if (e.sheet) {
    out["at"] = json::array({e.sheet->x, e.sheet->y});
    out["size"] = json::array({e.sheet->w, e.sheet->h});
    out["fileName"] = e.sheet->file;
    json pins = json::array();
    for (const SheetPinRecord& p : e.sheet->pins)
      pins.push_back({{"name", p.name}, {"shape", p.shape}, {"at", json::array({p.x, p.y})}, {"uuid", p.uuid}});
    out["pins"] = pins;
  }
  if (e.problem) out["problem"] = *e.problem;
  if (e.file_index) {
    std::size_t count = 0;
    for (const SexprNode& c : sexpr_children(tree.files[*e.file_index].sheet.doc.root)) {
      if (!is_placed_symbol(c)) continue;
      const auto ref = property_value(c, "Reference");
      if (!ref || ref->empty() || (*ref)[0] != '#') ++count;
    }
    out["symbolCount"] = count;
  }
  json kids = json::array();
  for (std::size_t i = entry + 1; i < tree.entries.size(); ++i)
    if (tree.entries[i].parent == entry) kids.push_back(sheet_tree_json(tree, i));
  out["sheets"] = kids;
  return out;
}

std::optional<std::pair<std::string, std::string>> next_sheet_file(const SexprNode& root, std::size_t& cursor) {
  const auto& kids = sexpr_children(root);
  while (cursor < kids.size()) {
    const SexprNode& c = kids[cursor++];
    if (!sexpr_head_is(c, "sheet")) continue;
    const auto file = sheet_field_value(c, SheetField::File);
    if (!file) continue;
    return std::make_pair(sheet_field_value(c, SheetField::Name).value_or(""), *file);
  }
  return std::nullopt;
}

}  // namespace kcore

// ---- pages ----

namespace kcore {

namespace {

struct PaperRow {
  std::string_view name;
  double width, height;
};

// Landscape sizes in mm; the one paper table of the system.
constexpr PaperRow kPaperSizes[] = {
    {"A5", 210, 148},          {"A4", 297, 210},          {"A3", 420, 297},         {"A2", 594, 420},
    {"A1", 841, 594},          {"A0", 1189, 841},         {"A", 279.4, 215.9},      {"B", 431.8, 279.4},
    {"C", 558.8, 431.8},       {"D", 863.6, 558.8},       {"E", 1117.6, 863.6},     {"USLetter", 279.4, 215.9},
    {"USLegal", 355.6, 215.9}, {"USLedger", 431.8, 279.4},
};

constexpr std::string_view kTitleFieldOrder[] = {"title", "date", "rev", "company", "comment"};

std::size_t title_rank(const SexprNode& node) {
  if (!node.is_list()) return std::size(kTitleFieldOrder);
  for (std::size_t i = 0; i < std::size(kTitleFieldOrder); ++i)
    if (sexpr_head_is(node, kTitleFieldOrder[i])) return i;
  return std::size(kTitleFieldOrder);
}

SexprNode quoted_field(std::string_view key, std::optional<std::uint32_t> comment, std::string_view text) {
  std::vector<SexprNode> args;
  if (comment) args.push_back(sexpr_atom(std::to_string(*comment)));
  args.push_back(sexpr_quoted(text));
  return sexpr_list(key, std::move(args));
}

}  // namespace

PaperSpec paper_of_node(const SexprNode& paper) {
  PaperSpec spec;
  spec.name = sexpr_arg(paper, 0).value_or("A4");
  if (spec.name == "User") {
    spec.user = true;
    spec.width = sexpr_arg_f64(paper, 1).value_or(297);
    spec.height = sexpr_arg_f64(paper, 2).value_or(210);
    return spec;
  }
  for (const SexprNode& c : sexpr_children(paper))
    if (c.is_atom() && c.token == "portrait") spec.portrait = true;
  return spec;
}

PaperSpec read_paper(const SexprNode& root) {
  const SexprNode* paper = sexpr_find_child(root, "paper");
  return paper ? paper_of_node(*paper) : PaperSpec{};
}

bool known_paper_name(std::string_view name) {
  for (const PaperRow& row : kPaperSizes)
    if (row.name == name) return true;
  return false;
}

std::pair<double, double> paper_size_mm(const PaperSpec& paper) {
  if (paper.user) return {paper.width, paper.height};
  double w = 297, h = 210;
  for (const PaperRow& row : kPaperSizes)
    if (row.name == paper.name) {
      w = row.width;
      h = row.height;
      break;
    }
  if (paper.portrait) std::swap(w, h);
  return {w, h};
}

json paper_json(const PaperSpec& paper) {
  const auto [w, h] = paper_size_mm(paper);
  return {{"paper", paper.name}, {"portrait", paper.portrait}, {"widthMm", w}, {"heightMm", h}};
}

namespace {

CoreError paper_failure(std::string message, SchReason why = SchReason::PaperUnknown) {
  return with_reason(core_error("bad_arg", std::move(message)), why);
}

// Lower case without blanks, "-" and "_": "US-Letter" and "us_letter" meet.
std::string paper_key(std::string_view name) {
  std::string out;
  for (char c : ascii_lower(trim_ws(name)))
    if (c != ' ' && c != '-' && c != '_' && c != '\t') out += c;
  return out;
}

}  // namespace

Result<std::optional<PaperSpec>> choose_paper(const PaperRequest& request, const std::optional<PaperSpec>& current) {
  std::optional<bool> portrait = request.portrait;
  if (!portrait && request.orientation) {
    const std::string o = ascii_lower(trim_ws(*request.orientation));
    if (o == "portrait") portrait = true;
    else if (o == "landscape") portrait = false;
    else
      return paper_failure("orientation " + o + " is not portrait or landscape",
                           SchReason::PaperOrientationUnknown);
  }
  if (!request.paper && !request.width && !portrait) return std::optional<PaperSpec>();
  const std::string name = request.paper ? *request.paper : current ? current->name : std::string("A4");
  const bool want_portrait = portrait.value_or(current && current->portrait);
  const std::string key = paper_key(name);
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"letter", "USLetter"}, {"usletter", "USLetter"}, {"legal", "USLegal"},     {"uslegal", "USLegal"},
      {"ledger", "USLedger"}, {"tabloid", "USLedger"},  {"usledger", "USLedger"}, {"custom", "User"},
      {"user", "User"}};
  std::string canonical;
  for (const auto& [alias, to] : kAliases)
    if (key == alias) canonical = to;
  if (key.empty() && request.width) canonical = "User";
  if (canonical == "User") {
    PaperSpec spec;
    spec.user = true;
    spec.name = "User";
    if (request.width && request.height) {
      spec.width = *request.width;
      spec.height = *request.height;
    } else if (!request.paper && !request.width && !request.height && current && current->user) {
      spec.width = current->width;
      spec.height = current->height;
    } else {
      return paper_failure("a custom paper needs width and height in millimetres");
    }
    auto in_range = [](double v) { return v >= 10 && v <= 4000; };
    if (!in_range(spec.width) || !in_range(spec.height))
      return paper_failure("custom paper " + format_decimal4(spec.width) + " x " + format_decimal4(spec.height) +
                           " mm is out of range (10 to 4000 mm per side)");
    return std::optional<PaperSpec>(spec);
  }
  const std::string trimmed = ascii_lower(trim_ws(name));
  for (const PaperRow& row : kPaperSizes)
    if ((!canonical.empty() && row.name == canonical) || (canonical.empty() && ascii_lower(row.name) == trimmed)) {
      PaperSpec spec;
      spec.name = std::string(row.name);
      spec.portrait = want_portrait;
      std::tie(spec.width, spec.height) = std::pair{row.width, row.height};
      return std::optional<PaperSpec>(spec);
    }
  std::string list;
  for (const PaperRow& row : kPaperSizes) list += (list.empty() ? "" : ", ") + std::string(row.name);
  return paper_failure("unknown paper " + name + "; use one of " + list + " or custom with width and height");
}

bool same_page(const PaperSpec& a, const PaperSpec& b) {
  if (a.portrait != b.portrait || a.name != b.name) return false;
  if (a.user && b.user) return a.width == b.width && a.height == b.height;
  return true;
}

std::string page_description(const PaperSpec& paper) {
  const auto [w, h] = paper_size_mm(paper);
  return paper.name + " " + (paper.portrait ? "portrait" : "landscape") + " (" + format_decimal4(w) + " x " +
         format_decimal4(h) + " mm)";
}

std::size_t header_insert_position(const SexprNode& root, const std::vector<std::string_view>& heads) {
  std::size_t at = 1;
  const auto& kids = sexpr_children(root);
  for (std::size_t i = 1; i < kids.size(); ++i)
    for (std::string_view h : heads)
      if (sexpr_head_is(kids[i], h)) at = i + 1;
  return at;
}

void set_paper(SexprDoc& doc, const PaperSpec& paper) {
  std::vector<SexprNode> args;
  args.push_back(sexpr_quoted(paper.name));
  if (paper.user) {
    args.push_back(sexpr_number(paper.width));
    args.push_back(sexpr_number(paper.height));
  } else if (paper.portrait) {
    args.push_back(sexpr_atom("portrait"));
  }
  SexprNode node = sexpr_list("paper", std::move(args));
  sexpr_indent(node, 1);
  auto& kids = doc.root.children;
  for (std::size_t i = 1; i < kids.size(); ++i)
    if (sexpr_head_is(kids[i], "paper")) {
      node.leading = std::move(kids[i].leading);
      kids[i] = std::move(node);
      return;
    }
  const std::size_t at = header_insert_position(doc.root, {"version", "generator", "generator_version", "uuid"});
  kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(at), std::move(node));
}

bool title_block_args_empty(const TitleBlockEdit& edit) {
  return !edit.title && !edit.date && !edit.rev && !edit.company && edit.comments.empty();
}

std::optional<std::string> set_title_field(SexprNode& block, std::string_view key,
                                           std::optional<std::uint32_t> comment, std::string_view text) {
  auto& kids = block.children;
  const std::string number = comment ? std::to_string(*comment) : std::string();
  std::optional<std::size_t> found;
  for (std::size_t i = 1; i < kids.size() && !found; ++i) {
    if (!sexpr_head_is(kids[i], key)) continue;
    if (!comment || sexpr_arg(kids[i], 0) == number) found = i;
  }
  const std::string label = comment ? "comment " + number : std::string(key);
  if (text.empty()) {
    if (!found) return std::nullopt;
    kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(*found));
    return "removed " + label;
  }
  SexprNode node = quoted_field(key, comment, text);
  sexpr_indent(node, 2);
  if (found) {
    kids[*found] = std::move(node);
  } else {
    const std::size_t rank = title_rank(node);
    std::size_t at = 1;
    for (; at < kids.size(); ++at) {
      const std::size_t r = title_rank(kids[at]);
      if (r < rank) continue;
      if (r == rank && comment) {
        // Comments stay in number order; unnumbered ones are passed over.
        const auto n = sexpr_arg(kids[at], 0);
        const auto v = n ? parse_u32_decimal(*n) : std::nullopt;
        if (!v || *v <= *comment) continue;
      }
      break;
    }
    kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(at), std::move(node));
  }
  if (block.closing.empty() && kids.size() > 1) block.closing = line_indent(1);
  return "set " + label;
}

std::vector<std::string> set_title_block(SexprDoc& doc, const TitleBlockEdit& edit) {
  auto& kids = doc.root.children;
  SexprNode* block = sexpr_find_child(doc.root, "title_block");
  if (block == nullptr) {
    SexprNode empty = sexpr_list("title_block", {});
    sexpr_indent(empty, 1);
    const std::size_t at =
        header_insert_position(doc.root, {"version", "generator", "generator_version", "uuid", "paper"});
    kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(at), std::move(empty));
    block = &kids[at];
  }
  std::vector<std::string> changes;
  auto apply = [&](std::string_view key, const std::optional<std::string>& text) {
    if (!text) return;
    if (auto change = set_title_field(*block, key, std::nullopt, *text)) changes.push_back(std::move(*change));
  };
  apply("title", edit.title);
  apply("date", edit.date);
  apply("rev", edit.rev);
  apply("company", edit.company);
  for (const auto& [number, text] : edit.comments)
    if (auto change = set_title_field(*block, "comment", number, text)) changes.push_back(std::move(*change));
  return changes;
}

json title_block_json(const SexprNode& root) {
  json out = json::object();
  const SexprNode* block = sexpr_find_child(root, "title_block");
  if (block == nullptr) return out;
  json comments = json::object();
  for (const SexprNode& c : sexpr_children(*block)) {
    if (!c.is_list()) continue;
    for (std::string_view key : {"title", "date", "rev", "company"})
      if (sexpr_head_is(c, key))
        if (auto v = sexpr_arg(c, 0)) out[std::string(key)] = *v;
    if (sexpr_head_is(c, "comment")) {
      const auto n = sexpr_arg(c, 0), v = sexpr_arg(c, 1);
      if (n && v) comments[*n] = *v;
    }
  }
  if (!comments.empty()) out["comments"] = comments;
  return out;
}

SheetFileFormat sheet_file_format_for(const SexprNode& root) {
  const auto version = sexpr_child_value(root, "version");
  const auto number = version ? parse_number_text(*version) : std::nullopt;
  const auto current = parse_number_text(kSheetFileVersion);
  SheetFileFormat format;
  if (!number || *number >= *current) return format;
  format.version = *version;
  format.generator_version = sexpr_child_value(root, "generator_version").value_or("");
  format.embedded_fonts = sexpr_find_child(root, "embedded_fonts") != nullptr;
  return format;
}

std::pair<std::string, std::string> new_sheet_text(const PaperSpec& paper, const TitleBlockEdit& title_block,
                                                   const SheetFileFormat& format) {
  auto [text, uuid] = blank_sheet_text(format);
  Result<SchematicSheet> sheet = parse_schematic(text);
  set_paper(sheet->doc, paper);
  if (!title_block_args_empty(title_block)) (void)set_title_block(sheet->doc, title_block);
  return {sexpr_to_text(sheet->doc), uuid};
}

// ---- moving a sheet, the page of an instance ----

void shift_at(SexprNode& at, double dx, double dy) {
  const double x = sexpr_arg_f64(at, 0).value_or(0) + dx;
  const double y = sexpr_arg_f64(at, 1).value_or(0) + dy;
  sexpr_set_child(at, 0, sexpr_number(round4(x)));
  sexpr_set_child(at, 1, sexpr_number(round4(y)));
}

void translate_sheet(SexprNode& sheet, double dx, double dy) {
  if (SexprNode* at = sexpr_find_child(sheet, "at")) shift_at(*at, dx, dy);
  for (SexprNode& c : sheet.children)
    if (sexpr_head_is(c, "property") || sexpr_head_is(c, "pin"))
      if (SexprNode* at = sexpr_find_child(c, "at")) shift_at(*at, dx, dy);
}

std::optional<std::string> ensure_sheet_instance(SexprNode& sheet, std::string_view project, std::string_view path,
                                                 std::string_view page) {
  auto page_node = [&] { return sexpr_list("page", {sexpr_quoted(page)}); };
  auto path_node = [&] { return sexpr_list("path", {sexpr_quoted(path), page_node()}); };
  auto project_node = [&] { return sexpr_list("project", {sexpr_quoted(project), path_node()}); };
  // Appends a laid-out child; a list closed right after its last child gets
  // its ")" on a line of its own.
  auto append = [](SexprNode& list, SexprNode child, std::size_t depth) {
    sexpr_indent(child, depth);
    list.children.push_back(std::move(child));
    if (list.closing.empty()) list.closing = line_indent(depth - 1);
  };
  SexprNode* inst = sexpr_find_child(sheet, "instances");
  if (inst == nullptr) {
    append(sheet, sexpr_list("instances", {project_node()}), 2);
    return std::nullopt;
  }
  for (SexprNode& proj : inst->children) {
    if (!sexpr_head_is(proj, "project")) continue;
    for (SexprNode& p : proj.children) {
      if (!sexpr_head_is(p, "path") || sexpr_arg(p, 0) != path) continue;
      SexprNode* pg = sexpr_find_child(p, "page");
      if (pg == nullptr) {
        append(p, page_node(), 5);
        return std::nullopt;
      }
      std::optional<std::string> old = sexpr_arg(*pg, 0);
      if (old) {
        sexpr_set_child(*pg, 0, sexpr_quoted(page));
      } else {
        SexprNode value = sexpr_quoted(page);
        value.leading = " ";
        pg->children.push_back(std::move(value));
      }
      return old;
    }
  }
  if (SexprNode* proj = sexpr_find_child(*inst, "project")) append(*proj, path_node(), 4);
  else append(*inst, project_node(), 3);
  return std::nullopt;
}

}  // namespace kcore
