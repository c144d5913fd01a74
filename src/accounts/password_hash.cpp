#include "accounts/password_hash.h"

#include <crypt.h>
#include <sys/resource.h>
#include <unistd.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "base/random.h"

namespace velmora::accounts::bcrypt {

namespace {

std::atomic<std::uint64_t> computations{0};

// A valid cost-10 setting that no stored hash uses: a malformed stored hash is compared
// against it instead, so that the attempt still costs one bcrypt computation.
constexpr const char* kStandInSetting = "$2a$10$CCCCCCCCCCCCCCCCCCCCC.";

// bcrypt hashes as libxcrypt writes them: "$2a$", "$2b$" or "$2y$", two cost digits, "$",
// 53 characters of salt and digest.
bool looksLikeBcrypt(std::string_view hash) {
  return hash.size() == 60 && hash[0] == '$' && hash[1] == '2' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$' &&
         hash.find('\0') == std::string_view::npos;
}

// A password copy that is wiped when it goes.
struct Secret {
  std::string text;
  explicit Secret(std::string_view s) : text(s) {}
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

}  // namespace

bool FitsBcrypt(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

Hasher::Hasher() : data_(std::make_unique<crypt_data>()) {}
Hasher::~Hasher() = default;

Result<std::string> Hasher::Hash(std::string_view password, int cost) {
  if (!FitsBcrypt(password)) return Fail("bcrypt: the password has a NUL byte or more than 72 bytes");
  unsigned char salt[16];
  random::Fill(salt, sizeof salt);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char* made = crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt),
                                      sizeof salt, setting, sizeof setting);
  OPENSSL_cleanse(salt, sizeof salt);
  if (!made) return Fail(std::string("bcrypt salt: ") + std::strerror(errno));
  Secret input(password);
  computations.fetch_add(1, std::memory_order_relaxed);
  const char* out = crypt_rn(input.text.c_str(), setting, data_.get(), sizeof(crypt_data));
  if (!out || out[0] == '*') return Fail(std::string("bcrypt: ") + std::strerror(errno));
  return std::string(out);
}

bool Hasher::Matches(std::string_view hash, std::string_view password) {
  // bcrypt reads 72 bytes at most; the cut keeps libxcrypt's own length limit from turning
  // a huge password into a fast failure.
  Secret input(password.substr(0, std::min(password.size(), kMaxPasswordBytes)));
  const bool wellFormed = looksLikeBcrypt(hash);
  const std::string setting = wellFormed ? std::string(hash) : std::string(kStandInSetting);
  computations.fetch_add(1, std::memory_order_relaxed);
  const char* out = crypt_rn(input.text.c_str(), setting.c_str(), data_.get(), sizeof(crypt_data));
  if (!wellFormed || !out || out[0] == '*') return false;
  const std::size_t n = std::strlen(out);
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

Result<std::string> Hash(std::string_view password, int cost) {
  Hasher h;
  return h.Hash(password, cost);
}

bool Matches(std::string_view hash, std::string_view password) {
  Hasher h;
  return h.Matches(hash, password);
}

namespace {
constexpr int kBulkHashNice = 10;
}  // namespace

Result<std::vector<std::string>> HashAll(std::span<const std::string> passwords, int cost, unsigned workers) {
  std::vector<std::string> out(passwords.size());
  const std::size_t threads = std::min<std::size_t>(std::max(workers, 1u), passwords.size());
  if (threads <= 1) {
    Hasher h;
    for (std::size_t i = 0; i < passwords.size(); ++i) {
      auto r = h.Hash(passwords[i], cost);
      if (!r) return std::unexpected(r.error());
      out[i] = std::move(*r);
    }
    return out;
  }

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex errMu;
  Error firstError;
  auto fail = [&](Error e) {
    std::lock_guard lock(errMu);
    if (!failed.exchange(true)) firstError = std::move(e);
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        // A bulk import is background work: the room's own threads (movement, voice, sign-ins)
        // go first. On Linux the nice value is per thread; failure leaves the default.
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBulkHashNice);
        try {
          Hasher h;
          for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= passwords.size() || failed.load()) return;
            auto r = h.Hash(passwords[i], cost);
            if (!r) return fail(r.error());
            out[i] = std::move(*r);
          }
        } catch (const std::exception& e) {
          fail(Error(std::string("bcrypt: ") + e.what()));
        }
      });
    }
  }  // the threads are joined here
  if (failed.load()) return std::unexpected(firstError);
  return out;
}

std::uint64_t Computations() { return computations.load(std::memory_order_relaxed); }

}  // namespace velmora::accounts::bcrypt
