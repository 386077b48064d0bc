/*
 * Carries a call's outcome in one object, which callers test with HasValue() before they read a
 * side. The general template keeps a variant, index 0 for the value and 1 for the error; the void
 * form stores just an optional error, empty on success. Implicit constructors let a function
 * return a plain value or error.
 */
#pragma once

// Result<T, E>: a value or an error, for failures that a client or the outside
// world can cause. Reading the side that is not held is an assertion failure.

#include "varnel_base/assertions.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace Varnel {

template <typename T, typename E>
class [[nodiscard]] Result {
    // Equal types would give the constructors below identical signatures.
    static_assert(!std::is_same_v<std::decay_t<T>, std::decay_t<E>>,
                  "a Result's value and error types must differ");

public:
    // The index picks the alternative, so no conversion between T and E can select the wrong one.
    Result(const T& value) : mData(std::in_place_index<0>, value) {}
    Result(T&& value) : mData(std::in_place_index<0>, std::move(value)) {}
    Result(const E& error) : mData(std::in_place_index<1>, error) {}
    Result(E&& error) : mData(std::in_place_index<1>, std::move(error)) {}

    [[nodiscard]] bool HasValue() const { return mData.index() == 0; }

    T& Value() & {
        CheckValue();
        return std::get<0>(mData);
    }
    const T& Value() const& {
        CheckValue();
        return std::get<0>(mData);
    }
    // Chosen for an rvalue Result, so a move-only value can be moved out; the reference must not
    // outlive the Result.
    T&& Value() && {
        CheckValue();
        return std::get<0>(std::move(mData));
    }

    const E& Error() const {
        if (HasValue()) {
            AssertionFailed("!HasValue()", __PRETTY_FUNCTION__, __FILE__, __LINE__,
                            "Error() called on a success Result");
        }
        return std::get<1>(mData);
    }

private:
    void CheckValue() const {
        if (!HasValue()) {
            AssertionFailed("HasValue()", __PRETTY_FUNCTION__, __FILE__, __LINE__,
                            "Value() called on an error Result");
        }
    }

    std::variant<T, E> mData;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    // Success is the default state, so `return {};` reports it.
    Result() = default;
    Result(const E& error) : mError(error) {}
    Result(E&& error) : mError(std::move(error)) {}

    [[nodiscard]] bool HasValue() const { return !mError.has_value(); }

    // The check precedes the dereference because reading an empty optional is undefined.
    const E& Error() const {
        if (HasValue()) {
            AssertionFailed("!HasValue()", __PRETTY_FUNCTION__, __FILE__, __LINE__,
                            "Error() called on a success Result");
        }
        return *mError;
    }

private:
    std::optional<E> mError;
};

} // namespace Varnel
