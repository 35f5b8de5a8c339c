/*
 * Type-erased value holder. from<T> wraps a copy in a heap Derived<T> and records typeid(T). Is
 * and AnyCast compare that recorded type with the requested one, so a cast needs the exact stored
 * type, not a base or a convertible type. Copying clones through the virtual Clone, so two Any
 * objects never share a value.
 */
#pragma once

#include <memory>
#include <typeindex>
#include <typeinfo>

#include "check.h"

// Makes callers name the stored type explicitly: set<int>(...), never a deduced one.
template <typename T>
struct identity {
  typedef T type;
};

// A copyable value of any type, as carried by message fields.
class Any {
 public:
  struct Base {
    virtual ~Base() = default;
    virtual std::unique_ptr<Base> Clone() const = 0;
  };
  template <typename T>
  struct Derived : Base {
    explicit Derived(const T& v) : value(v) {}
    std::unique_ptr<Base> Clone() const override { return std::make_unique<Derived<T>>(value); }
    T value;
  };

  // A default Any holds nothing and reports void as its type, so Is<void>() is true and every
  // other cast fails the CHECK.
  Any() : mType(typeid(void)) {}
  Any(const Any& other) : mHolder(other.Clone()), mType(other.mType) {}
  Any& operator=(const Any& other) {
    // Comparing holders catches self-assignment, which needs no clone; two distinct non-null
    // holders always differ.
    if (mHolder != other.mHolder) {
      mHolder = other.Clone();
      mType = other.mType;
    }
    return *this;
  }
  ~Any() = default;

  template <typename T>
  static Any from(const typename identity<T>::type& value) {
    Any a;
    a.mHolder = std::make_unique<Derived<T>>(value);
    a.mType = typeid(T);
    return a;
  }

  template <typename T>
  bool Is() const {
    return mType == std::type_index(typeid(T));
  }

  template <typename U>
  U& AnyCast() {
    CHECK(Is<U>(), "Cannot cast %s to %s", typeid(U).name(), mType.name());
    // The static_cast is sound only because the CHECK above matched the recorded type to U.
    return static_cast<Derived<U>*>(mHolder.get())->value;
  }

  std::unique_ptr<Base> Clone() const { return mHolder ? mHolder->Clone() : nullptr; }

 private:
  std::unique_ptr<Base> mHolder;
  std::type_index mType;
};
