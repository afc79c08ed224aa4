// An array of one field of a level whose memory the system commits only
// where it is written.
//
// A process of a decomposed run keeps every level at its full size, so that
// the kernels index rows as they always do (node (c, r) at r*nx + c), and
// writes only the rows it holds (its band and the halo rows, solver/bands.h):
// the pages of the other rows are never written and cost no memory. A large
// array committed in part lives in an anonymous private mapping, whose pages
// read as zero until written (a read of a page never written maps the
// system's shared zero page, which costs nothing either); every other array
// is allocated as a vector's memory and written with zeros.
//
// allocate(n) commits all n values by writing zeros over them, as a
// std::vector of n zeros would (a plain run thus holds its memory from the
// allocation on, as it always did); allocate(n, first, end) writes them only
// over elements first .. end-1, and the rest of the array reads as zeros
// without costing memory until something writes there.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelago {

// Arrays committed in part are mapped from this many bytes on.
constexpr std::size_t LEVEL_ARRAY_MAP_BYTES = std::size_t{1} << 16;

template <class T>
class level_array {
    static_assert(std::is_trivially_copyable_v<T>, "level arrays hold plain numbers");

public:
    level_array() = default;
    ~level_array() { release(); }
    level_array(const level_array& o) { copy_from(o.data_, o.size_); }
    level_array& operator=(const level_array& o) {
        if (this != &o) copy_from(o.data_, o.size_);
        return *this;
    }
    level_array(level_array&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          mapped_(std::exchange(o.mapped_, false)) {}
    level_array& operator=(level_array&& o) noexcept {
        if (this != &o) {
            release();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            mapped_ = std::exchange(o.mapped_, false);
        }
        return *this;
    }
    // The values of a vector, committed.
    level_array& operator=(const std::vector<T>& v) {
        copy_from(v.data(), v.size());
        return *this;
    }

    // n zero values, elements first .. end-1 committed; false when the memory
    // cannot be had (the array is then empty).
    bool allocate(std::size_t n, std::size_t first, std::size_t end) {
        end = std::min(end, n);
        if (!obtain(n, first == 0 && end >= n)) return false;
        // On a mapping, zeros written over zeros: what commits the pages.
        if (mapped_ && first < end)
            std::memset(static_cast<void*>(data_ + first), 0, (end - first) * sizeof(T));
        return true;
    }
    bool allocate(std::size_t n) { return allocate(n, 0, n); }

    // As std::vector::assign: n copies of v, all committed.
    void assign(std::size_t n, const T& v) {
        if ((n != size_ || !data_) && !obtain(n, true)) throw std::bad_alloc();
        std::fill(data_, data_ + size_, v);
    }
    void clear() { release(); }
    // Exchanges the contents of two arrays, as std::vector::swap.
    void swap(level_array& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(mapped_, o.mapped_);
    }

    // Equal sizes and values, as for std::vector.
    friend bool operator==(const level_array& a, const level_array& b) {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(const level_array& a, const std::vector<T>& b) {
        return a.size_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_; }
    const T* data() const { return data_; }
    T& operator[](std::size_t k) { return data_[k]; }
    const T& operator[](std::size_t k) const { return data_[k]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

private:
    void release() {
        if (data_) {
            if (mapped_)
                munmap(data_, size_ * sizeof(T));
            else
                ::operator delete(data_);
        }
        data_ = nullptr, size_ = 0, mapped_ = false;
    }
    // Memory for n zero values. An array that will be written whole comes
    // from the allocator, as a vector's would (the system refuses it as it
    // would refuse a vector, and the address sanitizer guards its ends); only
    // a large array committed in part is mapped without the reservation, so
    // that the rows a process never writes cost nothing.
    bool obtain(std::size_t n, bool whole) {
        release();
        if (n == 0) return true;
        if (n > SIZE_MAX / sizeof(T)) return false;
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= LEVEL_ARRAY_MAP_BYTES && !whole) {
            void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) return false;
            data_ = static_cast<T*>(p);
            mapped_ = true;
        } else {
            // From operator new, as a vector's memory, and zeroed here: the
            // write commits every page (calloc could hand out pages that are
            // still the shared zero page).
            data_ = static_cast<T*>(::operator new(bytes, std::nothrow));
            if (!data_) return false;
            std::memset(static_cast<void*>(data_), 0, bytes);
            mapped_ = false;
        }
        size_ = n;
        return true;
    }
    void copy_from(const T* src, std::size_t n) {
        if (n != size_ || !data_) {
            if (!obtain(n, true)) throw std::bad_alloc();
        }
        if (n) std::memcpy(static_cast<void*>(data_), src, n * sizeof(T));
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
};

}  // namespace pelago
