#include "kicad-trelvo/families/checks_native/board_check_args.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace trelvo {
namespace board_check_args_file {

using nlohmann::json;

const json* field(const json& args, const char* key) { return find_arg(args, key); }

std::optional<std::string> text(const json& args, const char* key) {
  const json* v = field(args, key);
  return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

void number(const json& args, const char* key, double& out) {
  if (const json* v = field(args, key); v && v->is_number()) out = v->get<double>();
}

double number_or_zero(const json& v) { return v.is_number() ? v.get<double>() : 0; }

std::vector<std::string> texts(const json& list) {
  std::vector<std::string> out;
  for (const json& v : list)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

json bad_args(const std::string& message) { return {{"success", false}, {"errorCode", "bad_args"}, {"error", message}}; }

}  // namespace board_check_args_file

std::variant<kcore::FindSpaceRequest, nlohmann::json> find_space_request(const nlohmann::json& args, bool standard) {
  using namespace board_check_args_file;
  kcore::FindSpaceRequest req;
  req.standardFrame = standard;
  if (const json* v = field(args, "check")) req.check = *v == true;
  req.part = text(args, "part");
  if (const json* v = field(args, "sizeMm"); v && v->is_array() && v->size() == 2)
    req.size = std::pair{number_or_zero((*v)[0]), number_or_zero((*v)[1])};
  req.side = text(args, "side");
  req.near = text(args, "near");
  if (const json* v = field(args, "at"); v && !v->is_null()) {
    if (v->is_array()) req.at = kcore::geo::Pt{v->size() > 0 ? number_or_zero((*v)[0]) : 0, v->size() > 1 ? number_or_zero((*v)[1]) : 0};
    else if (v->is_object()) req.at = kcore::geo::Pt{number_or_zero(v->value("x", json())), number_or_zero(v->value("y", json()))};
  }
  number(args, "radiusMm", req.radiusMm);
  number(args, "clearanceMm", req.clearanceMm);
  number(args, "edgeMm", req.edgeMm);
  if (const json* v = field(args, "count")) {
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0))
      req.count = static_cast<std::size_t>(v->get<std::uint64_t>());
    else if (v->is_number_float() && std::trunc(v->get<double>()) != v->get<double>())
      return bad_args("count must be a whole number of spots");
  }
  if (const json* v = field(args, "copper")) req.copper = *v != false;
  return req;
}

kcore::NetLengthsRequest net_lengths_request(const nlohmann::json& args) {
  using namespace board_check_args_file;
  kcore::NetLengthsRequest req;
  if (const json* v = field(args, "nets"); v && v->is_array()) req.nets = texts(*v);
  if (const json* v = field(args, "pairs"); v && v->is_array()) {
    req.pairs.emplace();
    for (const json& p : *v)
      req.pairs->push_back({text(p, "name"), text(p, "pos").value_or(""), text(p, "neg").value_or("")});
  }
  if (const json* v = field(args, "groups"); v && v->is_array())
    for (const json& g : *v) {
      kcore::LengthGroup group;
      if (const json* nets = field(g, "nets"); nets && nets->is_array()) group.nets = texts(*nets);
      if (const json* t = field(g, "toleranceMm"); t && t->is_number()) group.toleranceMm = t->get<double>();
      req.groups.push_back(std::move(group));
    }
  return req;
}

}  // namespace trelvo
