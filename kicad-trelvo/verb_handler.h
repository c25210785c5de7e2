#pragma once
// How a catalogue row names the function that serves its verb. A handler
// takes the call's context and the arguments; most of ours were written to
// take the arguments alone (or nothing), so a row names its function through
// one of these wrappers, each instance a handler of its own:
//   .run = serve<list_nets>          list_nets(call, args), list_nets(args) or list_nets()
//   .run = serve_object<set_params>  the same, arguments that are no object taken as {}
// The wrappers are instantiated where the rows are, which sees the whole of
// nlohmann/json.

#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "kicad-trelvo/catalog.h"

namespace trelvo {

// `args` when it is an object, else an empty object.
nlohmann::json object_or_empty(const nlohmann::json& args);

// (Json stays a template parameter so that these compile where nlohmann/json
// is only declared; a row's `run` deduces it.)
template <auto F, class Json = nlohmann::json>
Json call_handler([[maybe_unused]] const CallContext& call, [[maybe_unused]] const Json& args) {
  if constexpr (std::is_invocable_v<decltype(F), const CallContext&, const Json&>)
    return F(call, args);
  else if constexpr (std::is_invocable_v<decltype(F), const Json&>)
    return F(args);
  else
    return F();
}

template <auto F, class Json = nlohmann::json>
Json serve(const CallContext& call, const Json& args) {
  return call_handler<F, Json>(call, args);
}

template <auto F, class Json = nlohmann::json>
Json serve_object(const CallContext& call, const Json& args) {
  // An object goes as it is: the handler reads the very arguments the road sorted.
  if (args.is_object()) return call_handler<F, Json>(call, args);
  return call_handler<F, Json>(call, Json::object());
}

}  // namespace trelvo
