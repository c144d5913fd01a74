#pragma once
// HTTP header fields: names compared without regard to letter case, order kept, repeated
// fields allowed.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"

namespace velmora::http {

// Header names compare as ASCII without regard to case.
using ascii::EqualFold;

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value, or empty when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of that name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace velmora::http
