#pragma once
// A counted reference to a VST3 interface, released with the holder, and an interface
// asked of an object.
#include <pluginterfaces/base/funknown.h>

namespace qvlreplay {

template <class T> struct Ref {
    T* p = nullptr;
    Ref() = default;
    explicit Ref(T* q) : p(q) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { reset(); }
    void reset()
    {
        if (p)
            p->release();
        p = nullptr;
    }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

template <class T> T* query(Steinberg::FUnknown* o, const Steinberg::TUID iid)
{
    void* out = nullptr;
    if (o != nullptr && o->queryInterface(iid, &out) == Steinberg::kResultOk)
        return static_cast<T*>(out);
    return nullptr;
}

} // namespace qvlreplay
