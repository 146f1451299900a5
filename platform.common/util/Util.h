#pragma once
// Generic building blocks: process-wide and per-key instances, owning handles,
// byte buffers, and a few process services.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace _Util {

// One process-wide instance of T, built on first use (thread-safe) and
// destroyed at normal exit in reverse order of construction.
template <typename T>
class TSingletone {
 public:
  static T& getInstance() {
    static T instance;
    return instance;
  }
};

// A process-wide map from key to value; a missing key gets a value built from
// the key. Nodes never move, so references stay valid until the map is cleared.
// Inserting a new key must not overlap any other use of the same map.
template <typename K, typename V, K defaultKey>
class TKeyInstance {
 public:
  struct _Hash {
    size_t operator()(const K& key) const {
      return std::hash<int64_t>()(static_cast<int64_t>(key));
    }
  };
  using MAP = std::unordered_map<K, V, _Hash>;

  static V& getInstance(K key) {
    MAP& map = _getMAP();
    auto found = map.find(key);
    // built in place: a value may register its own members' addresses
    if (found == map.end())
      found = map.emplace(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(key))
                  .first;
    return found->second;
  }

  static MAP& _getMAP() {
    static MAP* map = [] {
      auto* created = new MAP();
      created->max_load_factor(1.0f);
      return created;
    }();
    return *map;
  }

  static constexpr K getDefaultKey() { return defaultKey; }
};

// A handle plus the function that frees it. Frees at most once: on release()
// or at destruction, whichever comes first.
template <typename T, T nullValue>
class _TSmartPtrEX {
 public:
  using Deleter = std::function<void(T)>;

  _TSmartPtrEX() = default;
  _TSmartPtrEX(T handle, Deleter deleter) : _handle(handle), _deleter(std::move(deleter)) {}
  _TSmartPtrEX(const _TSmartPtrEX&) = delete;
  _TSmartPtrEX& operator=(const _TSmartPtrEX&) = delete;
  virtual ~_TSmartPtrEX() { _TSmartPtrEX::release(); }

  virtual void release() {
    if (_handle == nullValue) return;
    if (_deleter) _deleter(_handle);
    _handle = nullValue;
  }

  T get() const { return _handle; }
  explicit operator bool() const { return _handle != nullValue; }

 protected:
  T _handle = nullValue;
  Deleter _deleter;
};

// A byte (or element) vector with sized-buffer access.
template <typename T>
class TDATA_VECTOR : public std::vector<T> {
 public:
  using std::vector<T>::vector;

  // Resizes to exactly n elements (new ones zero); n == 0 throws out_of_range.
  T* buffer(size_t n) {
    this->resize(n);
    return &this->at(0);
  }

  // The storage resized to the size of U and viewed as a U.
  template <typename U>
  U* buffer() {
    static_assert(sizeof(U) % sizeof(T) == 0, "U must be a whole number of elements");
    return reinterpret_cast<U*>(buffer(sizeof(U) / sizeof(T)));
  }
};

// Suspends the calling thread; zero or negative returns at once.
void sleep(int64_t milliseconds);
// Sets a variable of the process environment. The value is never logged.
bool setEnvVar(const char* name, const char* value);
// The value, or `fallback` itself when the variable is not set.
const char* getEnvVar(const char* name, const char* fallback = nullptr);

}  // namespace _Util
