/// @file
/// LqNeverDestroyed: an object that lives until the process ends.
///
/// Process-wide objects that exit handlers, other statics' destructors or
/// late threads may still use must outlive static destruction. Wrapped in
/// LqNeverDestroyed, a function-local static is built on first use, with the
/// language's thread-safe initialisation, and its destructor never runs:
///
/// @code
///   Registry& GetRegistry()
///   {
///       static LqNeverDestroyed<Registry> registry;
///       return *registry;
///   }
/// @endcode
///
/// The wrapper is trivially destructible, so nothing is registered with the
/// exit handlers, and the object sits in static storage: no allocation.

#ifndef LQ_FOUNDATION_NEVER_DESTROYED_H
#define LQ_FOUNDATION_NEVER_DESTROYED_H

#include <new>
#include <utility>

/// A T constructed in place and never destroyed.
template <class T>
class LqNeverDestroyed {
public:
    /// Constructs the T from args.
    template <class... Args>
    explicit LqNeverDestroyed(Args&&... args)
    {
        ::new (static_cast<void*>(&_storage)) T(std::forward<Args>(args)...);
    }

    LqNeverDestroyed(const LqNeverDestroyed&) = delete;
    LqNeverDestroyed& operator=(const LqNeverDestroyed&) = delete;

    /// The T that the constructor built; valid until the process ends.
    /// @{
    T* Get() noexcept { return std::launder(reinterpret_cast<T*>(&_storage)); }
    const T* Get() const noexcept { return std::launder(reinterpret_cast<const T*>(&_storage)); }

    T& operator*() noexcept { return *Get(); }
    const T& operator*() const noexcept { return *Get(); }
    T* operator->() noexcept { return Get(); }
    const T* operator->() const noexcept { return Get(); }
    /// @}

private:
    alignas(T) unsigned char _storage[sizeof(T)];
};

#endif // LQ_FOUNDATION_NEVER_DESTROYED_H
