#pragma once
// Field readers for YAML mappings, shared by the configuration file and the screen records
// in it. Null reads as the empty value of the field (empty text or list, 0, false); a value
// of the wrong kind is an error of the form "line N: <path>: <problem>".
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace YAML {
class Node;
}  // namespace YAML

namespace velmora::config::yamlfield {

using Reader = std::function<Status(const YAML::Node& value, const std::string& path)>;

struct Field {
  std::string_view key;
  Reader read;
};

Reader Text(std::string& out);
Reader Int(int& out);
Reader Flag(bool& out);
Reader TextList(std::vector<std::string>& out);

// Reads the members of a mapping (or nothing for null) through the matching fields, in the
// order of the document. Unknown keys are ignored; a key given twice is an error.
Status ReadMapping(const YAML::Node& node, const std::string& path, const std::vector<Field>& fields);

// "line N: <path>: <problem>" (the line left out when the node has no position, the path
// when it is empty).
Error At(const YAML::Node& node, const std::string& path, std::string_view problem);

}  // namespace velmora::config::yamlfield
