/// @file
/// LqStaticData: a process-wide object created on first access.
///
/// A holder is a namespace-scope object with constant initialisation, so it
/// is usable before any dynamic initialiser runs; whichever access comes first
/// creates the instance. The instance is never destroyed through the holder.
///
/// @code
///   LqStaticData<MyRegistry> theRegistry;         // in one source file
///   theRegistry->Register(...);                   // anywhere, any thread
/// @endcode
///
/// Thread-safe without a lock: threads that race on the first access each
/// build a candidate, one compare-and-swap publishes one of them, and every
/// other thread destroys its own candidate and uses the published instance.
/// The constructor of T may therefore run more than once, concurrently.
///
/// The holder's rule: Get() and the default factory are inline, so a program
/// that uses a holder exported by a shared library compiles in the holder's
/// layout, the allocation of sizeof(T) bytes, and T's members' offsets, as
/// its headers said when it was built; only T's constructor and destructor
/// are the library's. Neither T nor the holder can therefore grow, or move a
/// member, without a new SONAME: the library's constructor would write past
/// the program's allocation.

#ifndef LQ_FOUNDATION_STATIC_DATA_H
#define LQ_FOUNDATION_STATIC_DATA_H

#include <atomic>

// The default factory: a plain allocation and T's default constructor.
template <class T>
struct Lq_StaticDataDefaultFactory {
    static T* New() { return new T; }
};

/// Holder of a lazily created process-wide T. Factory::New() returns an
/// instance allocated with new; it reports failure by throwing.
template <class T, class Factory = Lq_StaticDataDefaultFactory<T>>
class LqStaticData {
public:
    constexpr LqStaticData() noexcept : _data(nullptr) {}

    LqStaticData(const LqStaticData&) = delete;
    LqStaticData& operator=(const LqStaticData&) = delete;

    /// The instance, created on first access; never null.
    /// @{
    T* Get() const
    {
        // acquire: pairs with the release in the compare-and-swap that
        // published the instance, so its construction is visible here.
        if (T* const data = _data.load(std::memory_order_acquire)) {
            return data;
        }
        return _TryToCreateData();
    }

    T* operator->() const { return Get(); }
    T& operator*() const { return *Get(); }
    /// @}

    /// True once an instance has been published.
    bool IsInitialized() const noexcept
    {
        // acquire: as in Get().
        return _data.load(std::memory_order_acquire) != nullptr;
    }

private:
    T* _TryToCreateData() const
    {
        // A throwing constructor frees the storage and leaves the holder null.
        T* const candidate = Factory::New();
        T* expected = nullptr;
        // acq_rel on success: the release publishes the constructed candidate.
        // acquire on failure: pairs with the winner's release.
        if (_data.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
            return candidate;
        }
        delete candidate;
        // acquire: as in Get(); the published pointer never changes again.
        return _data.load(std::memory_order_acquire);
    }

    mutable std::atomic<T*> _data;
};

#endif // LQ_FOUNDATION_STATIC_DATA_H
