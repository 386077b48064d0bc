#pragma once

#include <memory>
#include <vector>

namespace Varnel {

// Base of every service provider kept in a DependencyInjector. A provider
// answers for every interface it derives from.
class DependencyInjectionBase {
public:
    virtual ~DependencyInjectionBase();
};

namespace Detail {
struct DependencyInjectorImplementation {
    // In the order the providers were added.
    std::vector<std::shared_ptr<DependencyInjectionBase>> mProviders;
};
} // namespace Detail

// A registry of service providers, looked up by interface type; the first
// provider (in the order added) that derives from the requested type wins.
// Copies share one provider list; Clone makes a private list.
//
// No lock: lookups may run on many threads at once, but Add and
// RemoveProvider must not overlap any other use of the same list. Fill the
// injector on one thread before handing copies out; change lists later only in
// private clones.
class DependencyInjector {
public:
    using CastFunction = std::shared_ptr<void> (*)(const std::shared_ptr<DependencyInjectionBase>&);
    using Predicate = bool (*)(const std::shared_ptr<DependencyInjectionBase>&);

    // Appends the provider (which must not be null; asserted); an injector
    // without a list gets one of its own first.
    void Add(std::shared_ptr<DependencyInjectionBase> provider);
    // A new injector with its own list holding the same providers, in order.
    [[nodiscard]] DependencyInjector Clone() const;
    // The first non-null result of `cast` over the providers; null when none.
    [[nodiscard]] std::shared_ptr<void> FindProvider(CastFunction cast) const;
    // Removes the first provider the predicate accepts; false when none did.
    bool RemoveProvider(Predicate predicate);

    // The first provider of T. Throws VarnelException
    // "Unable to obtain desired interface" when there is none.
    template <typename T>
    [[nodiscard]] std::shared_ptr<T> Get() const
    {
        auto provider = FindProvider(&CastTo<T>);
        if (!provider) {
            ThrowMissingInterface();
        }
        return std::static_pointer_cast<T>(std::move(provider));
    }

    template <typename T>
    [[nodiscard]] bool Has() const
    {
        return FindProvider(&CastTo<T>) != nullptr;
    }

    // Removes the first provider of T; false when there is none.
    template <typename T>
    bool Remove()
    {
        return RemoveProvider(&IsA<T>);
    }

private:
    template <typename T>
    static std::shared_ptr<void> CastTo(const std::shared_ptr<DependencyInjectionBase>& provider)
    {
        return std::dynamic_pointer_cast<T>(provider);
    }

    template <typename T>
    static bool IsA(const std::shared_ptr<DependencyInjectionBase>& provider)
    {
        return dynamic_cast<T*>(provider.get()) != nullptr;
    }

    [[noreturn]] static void ThrowMissingInterface();

    std::shared_ptr<Detail::DependencyInjectorImplementation> mImplementation;
};

} // namespace Varnel
