// AR::Common::BaseType: the root of the run-time type identity of the mapper's
// commands and tasks. A class's identity is the address of its one static
// type-name text, and the text is its type name; isOfType answers the class's
// own identity and then asks its base, so every class is also of each base's
// type. A class joins the scheme with AR_TYPE_IDENTITY(Class, Base) in its
// public part; one that does not keeps its base's identity.
#pragma once

namespace AR {
namespace Common {

// The static and virtual members of one class of the scheme.
#define AR_TYPE_IDENTITY(CLASS, BASE)                                                                       \
    static const void* getClassType() { return CLASS##TypeName; }                                          \
    static const char* getClassTypeName() { return CLASS##TypeName; }                                      \
    const void* getType() const override { return getClassType(); }                                         \
    const char* getTypeName() const override { return getClassTypeName(); }                                 \
    bool isOfType(const void* type) const override { return type == getClassType() || BASE::isOfType(type); } \
    static constexpr const char CLASS##TypeName[] = #CLASS

class BaseType {
public:
    virtual const void* getType() const { return getClassType(); }
    virtual const char* getTypeName() const { return getClassTypeName(); }
    virtual bool isOfType(const void* type) const { return type == getClassType(); }
    virtual ~BaseType() = default;

    static const void* getClassType() { return BaseTypeTypeName; }
    static const char* getClassTypeName() { return BaseTypeTypeName; }

private:
    static constexpr const char BaseTypeTypeName[] = "BaseType";
};

} // namespace Common
} // namespace AR
