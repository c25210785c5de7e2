#pragma once
// A demo net's copper as a route request: the tests remove a net's tracks and
// vias and lay them again through the routing verbs, so KiCad's verdict on
// the original copper is the verdict to expect.

#include <string>

#include <nlohmann/json.hpp>

namespace trelvo_test {

// The board text without the tracks and vias of `net`.
std::string without_net_copper(const std::string& text, const std::string& net);

// {net, width, viaSize, viaDrill, paths} that lays the net's copper again in
// one call: one path per segment and one per via. The points use every form:
// "REF.PAD" where the path is already on the pad's side, {pad, layer} where
// it is not, {x, y, layer} to set a layer and [x, y] after it; a via is a
// layer change at one point. The width and via sizes are the net's smallest.
nlohmann::json demo_net_route(const std::string& text, const std::string& net);

}  // namespace trelvo_test
