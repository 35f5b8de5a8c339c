// A type-erased value: events carry these under text keys and notifications carry one as payload.
#pragma once

#include <memory>
#include <typeinfo>
#include <utility>

namespace ksv {

// Holds at most one value behind a virtual placeholder. Copying clones the held value through
// holder::clone, so each copy owns its own value.
class any {
 public:
  class placeholder {
   public:
    virtual ~placeholder() = default;
    virtual placeholder* clone() const = 0;
    virtual const std::type_info& type() const = 0;
  };

  template <typename T>
  class holder : public placeholder {
   public:
    explicit holder(const T& v) : held(v) {}
    placeholder* clone() const override { return new holder(held); }
    const std::type_info& type() const override { return typeid(T); }
    T held;
  };

  any() = default;
  // This constructor is excluded for any itself, so copying an any uses the copy constructor
  // instead of wrapping it. Decay stores a string literal as const char*.
  template <typename T, typename = std::enable_if_t<!std::is_same<std::decay_t<T>, any>::value>>
  any(const T& v) : content_(new holder<std::decay_t<T>>(v)) {}
  any(const any& other) : content_(other.content_ ? other.content_->clone() : nullptr) {}
  any(any&& other) noexcept : content_(std::move(other.content_)) {}
  // By-value assignment: the parameter is built by clone or by move, then its content is taken.
  any& operator=(any other) {
    content_ = std::move(other.content_);
    return *this;
  }

  bool empty() const { return !content_; }
  const std::type_info& type() const { return content_ ? content_->type() : typeid(void); }

  // Throws std::bad_cast unless the held value has exactly the type T.
  template <typename T>
  const T& get() const {
    // Only an exact match is accepted: an int stored and read as long throws.
    if (type() != typeid(T)) throw std::bad_cast();
    return static_cast<const holder<T>*>(content_.get())->held;
  }
  template <typename T>
  T& get() {
    if (type() != typeid(T)) throw std::bad_cast();
    return static_cast<holder<T>*>(content_.get())->held;
  }

 private:
  std::unique_ptr<placeholder> content_;
};

template <typename T>
T any_cast(const any& a) {
  // Returns a copy of the held value.
  return a.get<T>();
}

}  // namespace ksv
