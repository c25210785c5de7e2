#include "kicad-core/schematic/variants.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "kicad-core/schematic/sch_hier.h"
#include "kicad-core/schematic/symbols.h"

namespace kcore {

using nlohmann::json;

namespace {

bool variant_named(const SexprNode& node, std::string_view name) {
  return sexpr_head_is(node, "variant") && sexpr_child_value(node, "name") == name;
}

bool path_is_for(const SexprNode& path, std::string_view designator) {
  const auto ref = sexpr_child_value(path, "reference");
  return ref && *ref == designator;
}

std::optional<bool> variant_flag(const SexprNode& variant, std::string_view key) {
  const SexprNode* child = sexpr_find_child(variant, key);
  if (child == nullptr) return std::nullopt;
  return sexpr_arg(*child, 0) == "yes";
}

VariantEntry read_variant_entry(const SexprNode& path, const SexprNode& variant) {
  VariantEntry e;
  e.designator = sexpr_child_value(path, "reference").value_or("");
  for (const SexprNode& c : sexpr_children(variant)) {
    if (!sexpr_head_is(c, "field")) continue;
    const auto name = sexpr_child_value(c, "name");
    if (name) e.fields.emplace_back(*name, sexpr_child_value(c, "value").value_or(""));
  }
  e.dnp = variant_flag(variant, "dnp");
  e.inBom = variant_flag(variant, "in_bom");
  e.onBoard = variant_flag(variant, "on_board");
  e.inPosFiles = variant_flag(variant, "in_pos_files");
  e.excludeFromSim = variant_flag(variant, "exclude_from_sim");
  return e;
}

json tri_state(const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

std::vector<ProjectVariant> project_variants(const json& project) {
  std::vector<ProjectVariant> out;
  if (!project.is_object()) return out;
  const auto schematic = project.find("schematic");
  if (schematic == project.end() || !schematic->is_object()) return out;
  const auto list = schematic->find("variants");
  if (list == schematic->end() || !list->is_array()) return out;
  for (const json& v : *list) {
    if (!v.is_object() || !v.contains("name") || !v["name"].is_string()) continue;
    const auto d = v.find("description");
    out.push_back({v["name"].get<std::string>(), d != v.end() && d->is_string() ? d->get<std::string>() : ""});
  }
  return out;
}

std::vector<VariantDescription> collect_variants(const json& project, const std::vector<LoadedSheetFile>& files) {
  std::map<std::string, std::vector<VariantEntry>> entries;
  for (const LoadedSheetFile& f : files)
    for (const SexprNode& symbol : sexpr_children(f.sheet.doc.root)) {
      if (!is_placed_symbol(symbol)) continue;
      const SexprNode* inst = sexpr_find_child(symbol, "instances");
      if (inst == nullptr) continue;
      for (const SexprNode& proj : sexpr_children(*inst)) {
        if (!sexpr_head_is(proj, "project")) continue;
        for (const SexprNode& path : sexpr_children(proj)) {
          if (!sexpr_head_is(path, "path")) continue;
          for (const SexprNode& v : sexpr_children(path)) {
            if (!sexpr_head_is(v, "variant")) continue;
            if (auto name = sexpr_child_value(v, "name")) entries[*name].push_back(read_variant_entry(path, v));
          }
        }
      }
    }
  const std::vector<ProjectVariant> listed = project_variants(project);
  std::set<std::string> listed_names;
  std::vector<std::pair<std::string, std::string>> order;
  for (const ProjectVariant& v : listed) {
    order.emplace_back(v.name, v.description);
    listed_names.insert(v.name);
  }
  for (const auto& [name, list] : entries)
    if (!listed_names.count(name)) order.emplace_back(name, "");
  std::set<std::string> described;
  std::vector<VariantDescription> out;
  for (const auto& [name, description] : order) {
    VariantDescription d;
    d.name = name;
    d.description = description;
    d.inProject = listed_names.count(name) > 0;
    // A name the project lists twice gets its entries the first time only.
    if (described.insert(name).second)
      if (auto it = entries.find(name); it != entries.end()) {
        std::set<std::string> dnp;
        for (const VariantEntry& e : it->second) {
          if (e.dnp.value_or(false)) dnp.insert(e.designator);
          if (!e.fields.empty()) {
            std::map<std::string, std::string> fields;
            for (const auto& [k, v] : e.fields) fields[k] = v;
            d.alternates.push_back({e.designator, {fields.begin(), fields.end()}});
          }
          if (e.inBom || e.onBoard || e.inPosFiles || e.excludeFromSim) d.flags.push_back(e);
        }
        d.notFitted.assign(dnp.begin(), dnp.end());
      }
    out.push_back(std::move(d));
  }
  return out;
}

json variants_json(const std::vector<VariantDescription>& variants) {
  json out = json::array();
  for (const VariantDescription& d : variants) {
    json alternates = json::array(), flags = json::array();
    for (const VariantAlternate& a : d.alternates) {
      json fields = json::object();
      for (const auto& [k, v] : a.fields) fields[k] = v;
      alternates.push_back({{"designator", a.designator}, {"fields", fields}});
    }
    for (const VariantEntry& e : d.flags)
      flags.push_back({{"designator", e.designator},
                       {"inBom", tri_state(e.inBom)},
                       {"onBoard", tri_state(e.onBoard)},
                       {"inPosFiles", tri_state(e.inPosFiles)},
                       {"excludeFromSim", tri_state(e.excludeFromSim)}});
    out.push_back({{"name", d.name},
                   {"description", d.description},
                   {"notFitted", d.notFitted},
                   {"alternates", alternates},
                   {"flags", flags},
                   {"inProject", d.inProject}});
  }
  return out;
}

void for_each_symbol_instance(SexprNode& root, const std::function<void(SexprNode& path)>& edit) {
  for (SexprNode& symbol : root.children) {
    if (!is_placed_symbol(symbol)) continue;
    SexprNode* inst = sexpr_find_child(symbol, "instances");
    if (inst == nullptr) continue;
    for (SexprNode& proj : inst->children) {
      if (!sexpr_head_is(proj, "project")) continue;
      for (SexprNode& path : proj.children)
        if (sexpr_head_is(path, "path")) edit(path);
    }
  }
}

void unset_variant_for_part(SexprNode& path, std::string_view designator, std::string_view variant,
                            std::size_t& counter) {
  if (path_is_for(path, designator)) drop_variant(path, variant, counter);
}

void drop_variant(SexprNode& path, std::string_view variant, std::size_t& counter) {
  auto& kids = path.children;
  const auto keep_end = std::remove_if(kids.begin() + 1, kids.end(),
                                       [&](const SexprNode& c) { return variant_named(c, variant); });
  counter += static_cast<std::size_t>(kids.end() - keep_end);
  kids.erase(keep_end, kids.end());
}

void mark_not_fitted(SexprNode& path, std::string_view designator, std::string_view variant, std::size_t& counter) {
  if (!path_is_for(path, designator)) return;
  ++counter;
  for (SexprNode& v : path.children) {
    if (!variant_named(v, variant)) continue;
    if (SexprNode* dnp = sexpr_find_child(v, "dnp")) {
      if (dnp->children.size() > 1) {
        sexpr_set_child(*dnp, 0, sexpr_atom("yes"));
      } else {
        SexprNode yes = sexpr_atom("yes");
        yes.leading = " ";
        dnp->children.push_back(std::move(yes));
      }
      return;
    }
    SexprNode node = sexpr_list("dnp", {sexpr_atom("yes")});
    sexpr_indent(node, 6);
    std::size_t at = 1;
    for (std::size_t i = 1; i < v.children.size(); ++i)
      if (sexpr_head_is(v.children[i], "name")) {
        at = i + 1;
        break;
      }
    v.children.insert(v.children.begin() + static_cast<std::ptrdiff_t>(at), std::move(node));
    if (v.closing.empty()) v.closing = line_indent(5);
    return;
  }
  SexprNode node = sexpr_list("variant", {sexpr_list("name", {sexpr_quoted(variant)}), sexpr_list("dnp", {sexpr_atom("yes")})});
  sexpr_indent(node, 5);
  path.children.push_back(std::move(node));
  if (path.closing.empty()) path.closing = line_indent(4);
}

json project_variants_without(const json& variants, std::string_view name) {
  json out = json::array();
  if (!variants.is_array()) return out;
  for (const json& v : variants) {
    const bool named = v.is_object() && v.contains("name") && v["name"].is_string();
    if (!named || v["name"].get<std::string>() != name) out.push_back(v);
  }
  return out;
}

}  // namespace kcore
