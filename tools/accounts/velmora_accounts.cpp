// Account provisioning from the shell, against the same SQLite file the server uses
// (safe while it runs: the store waits for the server's writes). Issued passwords are
// printed once, to standard output only.
//
//   velmora-accounts -db users.db import accounts.csv   (or - for standard input)
//   velmora-accounts -db users.db export > accounts.csv
//   velmora-accounts -db users.db reset taro.yamada
//   velmora-accounts -db users.db list
#include <cstdio>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/store.h"
#include "base/csv.h"
#include "base/files.h"

namespace {

int usage() {
  std::cerr << "usage: velmora-accounts -db PATH (import FILE|- | export | reset LOGIN_ID | list)\n";
  return 2;
}

int fail(const std::string& message) {
  std::cerr << "velmora-accounts: " << message << "\n";
  return 1;
}

std::string readInput(const std::string& path, bool& ok) {
  ok = true;
  if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
  auto data = velmora::files::ReadFile(path, std::size_t(64) << 20);
  if (!data) {
    ok = false;
    return data.error().message;
  }
  return *data;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3 || (args[0] != "-db" && args[0] != "--db")) return usage();
  const std::string& db = args[1];
  const std::string& command = args[2];

  auto opened = velmora::accounts::Store::Open(db);
  if (!opened) return fail(opened.error().message);
  auto& store = **opened;

  if (command == "import" && args.size() == 4) {
    bool ok = false;
    std::string text = readInput(args[3], ok);
    if (!ok) return fail(text);
    auto imported = store.BulkImportCSV(text);
    if (!imported) return fail(imported.error().message);
    std::cerr << imported->Imported << " rows imported, " << imported->Issued.size() << " new accounts\n";
    std::string out;
    velmora::csv::AppendRow(out, {"login_id", "initial_password"});
    for (const auto& p : imported->Issued) velmora::csv::AppendRow(out, {p.LoginID, p.Password});
    std::cout << out;
    return 0;
  }
  if (command == "export" && args.size() == 3) {
    auto csv = store.ExportUsersCSV();
    if (!csv) return fail(csv.error().message);
    std::cout << *csv;
    return 0;
  }
  if (command == "reset" && args.size() == 4) {
    auto issued = store.ResetPassword(args[3]);
    if (!issued) return fail(issued.error().message);
    std::cout << issued->LoginID << "," << issued->Password << "\n";
    return 0;
  }
  if (command == "list" && args.size() == 3) {
    auto all = store.List();
    if (!all) return fail(all.error().message);
    for (const auto& a : *all) {
      std::cout << a.LoginID << "\t" << a.DisplayName << "\t" << (a.Enabled ? "enabled" : "disabled")
                << (a.MustChange ? "\tmust change password" : "") << "\n";
    }
    return 0;
  }
  return usage();
}
