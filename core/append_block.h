#pragma once
// Append-only storage for plain values in one stretch of address space
// reserved up front. Nothing in it ever moves, so a reader may keep pointers
// into it (and another thread may read what was published before) while it
// grows, and the memory is asked for in huge pages where the system allows:
// filling a few hundred megabytes then costs hundreds of page faults rather
// than tens of thousands.
//
// Address space is reserved, not memory: pages are taken as they are written.

#include <cstddef>
#include <cstring>
#include <type_traits>

class AppendArena {
public:
    AppendArena() = default;
    explicit AppendArena(size_t capacity_bytes);
    ~AppendArena();
    AppendArena(const AppendArena&) = delete;
    AppendArena& operator=(const AppendArena&) = delete;
    AppendArena(AppendArena&& other) noexcept { swap(other); }
    AppendArena& operator=(AppendArena&& other) noexcept
    {
        AppendArena moved(static_cast<AppendArena&&>(other));
        swap(moved);
        return *this;
    }

    // Room for `bytes` more at the end, or nullptr when the reservation (or
    // the system) has none left.
    char* grow(size_t bytes);
    char* data() const { return base_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

private:
    void swap(AppendArena& other) noexcept;
    char* base_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t mapped_ = 0;
};

template <typename T>
class AppendBlock {
    static_assert(std::is_trivially_copyable<T>::value, "kept as plain bytes");

public:
    AppendBlock() = default;
    explicit AppendBlock(size_t capacity) : arena_(capacity * sizeof(T)) {}

    // False when the block is full.
    bool push(const T& value)
    {
        char* p = arena_.grow(sizeof(T));
        if (!p)
            return false;
        std::memcpy(p, &value, sizeof(T));
        return true;
    }
    // False when the n values do not all fit (then none is added).
    bool append(const T* values, size_t n)
    {
        if (n == 0)
            return true;
        char* p = arena_.grow(n * sizeof(T));
        if (!p)
            return false;
        std::memcpy(p, values, n * sizeof(T));
        return true;
    }
    const T* data() const { return reinterpret_cast<const T*>(arena_.data()); }
    T* data() { return reinterpret_cast<T*>(arena_.data()); }
    size_t size() const { return arena_.size() / sizeof(T); }
    bool empty() const { return arena_.size() == 0; }
    const T& operator[](size_t i) const { return data()[i]; }
    const T& front() const { return data()[0]; }
    const T& back() const { return data()[size() - 1]; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size(); }

private:
    AppendArena arena_;
};
