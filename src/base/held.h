#pragma once
// Something taken from an owner (a place in a line, a reservation) and given back exactly
// once: by reset() or by the destructor. Only the owner makes one, under the lock that
// decides it; moves carry the duty to give it back, and an empty one gives back nothing.
// `GiveBack` is a member of the owner, called as (owner->*GiveBack)(token).
#include <utility>

namespace velmora {

template <class Owner, class Token, void (Owner::*GiveBack)(Token&)>
class Held {
 public:
  Held() = default;
  Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), token_(std::move(o.token_)) {}
  Held& operator=(Held&& o) noexcept {
    if (this != &o) {
      reset();
      owner_ = std::exchange(o.owner_, nullptr);
      token_ = std::move(o.token_);
    }
    return *this;
  }
  ~Held() { reset(); }

  explicit operator bool() const { return owner_ != nullptr; }
  void reset() {
    if (Owner* owner = std::exchange(owner_, nullptr)) (owner->*GiveBack)(token_);
    token_ = Token();
  }

 private:
  friend Owner;
  Held(Owner* owner, Token token) : owner_(owner), token_(std::move(token)) {}
  const Token& token() const { return token_; }

  Owner* owner_ = nullptr;
  Token token_{};
};

}  // namespace velmora
