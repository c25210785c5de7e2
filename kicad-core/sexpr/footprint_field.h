#pragma once
// KiCad's rule for the fields of a footprint, for every tree that reads one.
// A field is held by each (property "Name" value ...) child of that name and,
// for Reference and Value, by each (fp_text reference|value text ...) that
// boards before KiCad 8 write. KiCad reads the children in order and every
// holder sets the field, so of two holders of one field the later one wins,
// an empty one too (KiCad 9's pcbnew reads them so).

#include <optional>
#include <string_view>

namespace kcore {

class TokenTree;

// The field a footprint child holds, from its head and its first item: the
// property's name, "Reference" or "Value" for an fp_text of that kind, none
// for any other child. A reader keeps the last child that holds its field.
std::optional<std::string_view> footprint_child_field(std::optional<std::string_view> head,
                                                      std::optional<std::string_view> first);

// The text of field `name` (the last holder's third item); none when no child
// holds the field.
std::optional<std::string_view> footprint_field_text(TokenTree footprint, std::string_view name);

}  // namespace kcore
