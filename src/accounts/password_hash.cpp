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

Batch::Batch(std::span<const std::string> passwords, int cost)
    : passwords_(passwords), cost_(cost), hashes_(passwords.size()) {}

void Batch::fail(Error e) {
  std::lock_guard lock(errMu_);
  if (!failed_.exchange(true)) firstError_ = std::move(e);
}

void Batch::Work() {
  try {
    Hasher h;
    for (;;) {
      if (failed_.load() || stopped_.load()) return;
      const std::size_t i = next_.fetch_add(1);
      if (i >= passwords_.size()) return;
      auto r = h.Hash(passwords_[i], cost_);
      if (!r) return fail(r.error());
      hashes_[i] = std::move(*r);
      done_.fetch_add(1);
    }
  } catch (const std::exception& e) {
    fail(Error(std::string("bcrypt: ") + e.what()));
  }
}

Result<std::vector<std::string>> Batch::Take() {
  if (failed_.load()) return std::unexpected(firstError_);
  if (done_.load() != passwords_.size()) return Fail("bcrypt: stopped before the end");
  return std::move(hashes_);
}

void LowerThreadPriority() {
  // On Linux the nice value is per thread; failure leaves the default.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBulkHashNice);
}

Result<std::vector<std::string>> HashAll(std::span<const std::string> passwords, int cost, unsigned workers) {
  Batch batch(passwords, cost);
  const std::size_t threads = std::min<std::size_t>(std::max(workers, 1u), passwords.size());
  if (threads <= 1) {
    batch.Work();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      pool.emplace_back([&batch] {
        LowerThreadPriority();
        batch.Work();
      });
    }
  }  // the threads are joined here
  return batch.Take();
}

std::uint64_t Computations() { return computations.load(std::memory_order_relaxed); }

}  // namespace velmora::accounts::bcrypt
