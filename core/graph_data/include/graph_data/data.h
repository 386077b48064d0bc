#pragma once

// The base of every record that travels on a pipe between graph nodes, and the
// end-of-stream record PipeDone.
//
// Every record class T follows one pattern:
//   - T derives publicly from Data; its members carry defaults, so T() is a
//     complete, empty record;
//   - static TypeId T::TypeName() returns the address of a function-local
//     static string holding "Varnel::Graph::T" (PipeDone: "PipeDone");
//   - every constructor hands TypeName() to Data, so the type name of each
//     instance equals T::TypeName();
//   - SizeInBytes() is overridden when the record has a fixed or countable
//     size: the in-memory size of the record itself, not of its heap contents.
//     It is an estimate for accounting (pipes and mailboxes add it up), never
//     a limit;
//   - records with a JSON form have a Serialize<T> beside them, and those that
//     clients exchange by type name a SerializeConverter<T> (see converters.h).
//
// Once pushed onto a pipe a record is shared read-only, as
// std::shared_ptr<const Data>, between any number of threads; no record has a
// lock.

#include "varnel_base/convertable_object.h"

#include <cstdint>
#include <memory>

namespace Varnel::Graph {

class Data : public ConvertableObject {
public:
    ~Data() override;

    // The accounting size of the record in bytes; 0 unless overridden.
    [[nodiscard]] virtual uint64_t SizeInBytes() const;

protected:
    // `typeName` must live for the whole run (the class's static name).
    explicit Data(TypeId typeName);
    Data(const Data&) = default;
    Data& operator=(const Data&) = default;
    Data(Data&&) noexcept = default;
    Data& operator=(Data&&) noexcept = default;
};

using DataPtr = std::shared_ptr<const Data>;

// Tells a node that one of its input pipes has ended: posted after the last
// record of that pipe. Its type name is the bare "PipeDone". No JSON form.
class PipeDone : public Data {
public:
    static TypeId TypeName();
    PipeDone();
    ~PipeDone() override;
    PipeDone(const PipeDone&) = default;
    PipeDone& operator=(const PipeDone&) = default;
};

} // namespace Varnel::Graph
