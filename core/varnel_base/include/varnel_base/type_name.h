#pragma once

// Definitions of a class's static TypeName(), the function that gives the
// class its type id (see convertable_object.h). Each expansion holds one
// function-local std::string, so a class's id is the same address on every
// call and the text is exactly `nameText` (any expression a std::string can be
// built from, usually the fully qualified class name as a literal).

#include "varnel_base/convertable_object.h"

#include <string>

#define VARNEL_TYPE_NAME_BODY(nameText)                                                  \
    {                                                                                    \
        static const std::string varnelTypeName = nameText;                              \
        return &varnelTypeName;                                                          \
    }

// Defines Class::TypeName(), declared `static TypeId TypeName();` in the class,
// in the class's .cpp:
//     VARNEL_DEFINE_TYPE_NAME(DigitalData, "Varnel::Graph::DigitalData")
#define VARNEL_DEFINE_TYPE_NAME(Class, nameText)                                         \
    ::Varnel::TypeId Class::TypeName() VARNEL_TYPE_NAME_BODY(nameText)

// Declares and defines TypeName() inside the body of a class that has no .cpp
// of its own (test classes, header-only test records).
#define VARNEL_TYPE_NAME(nameText)                                                       \
    static ::Varnel::TypeId TypeName() VARNEL_TYPE_NAME_BODY(nameText)
