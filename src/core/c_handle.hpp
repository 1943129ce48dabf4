#pragma once

#include <memory>

// Owning pointers to the handles of C libraries, each freed by its
// library's own function: `CHandle<curl_slist, curl_slist_free_all>`.
// Includes no C library; the user names the type and the function.
namespace vocora::core {

template <auto Free>
struct CFree {
    void operator()(auto* handle) const noexcept {
        if (handle != nullptr) {
            Free(handle);
        }
    }
};

template <class T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

} // namespace vocora::core
