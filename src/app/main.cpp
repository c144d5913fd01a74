// velmora-room: the process entry. One option, -config, names the YAML file.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/run.h"
#include "base/log.h"

namespace {

void usage(const char* program) {
  std::fprintf(stderr, "Usage of %s:\n  -config string\n    \tpath to config.yaml (default \"config.yaml\")\n", program);
}

// Command-line conventions: "-config x", "-config=x", "--config x"; -h prints the usage;
// an unknown option prints the usage and ends with status 2; the first non-option
// argument ends option parsing and is not used.
int parseArgs(int argc, char** argv, std::string& configPath) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage(argv[0]);
      return 0;
    }
    if (name != "config") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()), name.data());
      usage(argv[0]);
      return 2;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -config\n");
        usage(argv[0]);
        return 2;
      }
      value = argv[++i];
    }
    configPath = std::string(value);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath = "config.yaml";
  if (int status = parseArgs(argc, argv, configPath); status >= 0) return status;
  if (auto result = velmora::app::Run(configPath); !result) {
    velmora::log::Fatal("{}", result.error().message);
    return 1;
  }
  return 0;
}
