#pragma once
// A part of the application, owned by it and ending with it. The handles a part gives its callbacks (a signal's,
// a source's, a task's) share the application's life, as the application's own would: a callback finds the part
// gone once the application is, and a task that holds one keeps the whole application, not a part of it.
#include <functional>
#include <memory>

namespace velmora::desktop {

template <class T>
class Owned {
public:
    // The owner's own handle; called only once the owner is held by a shared_ptr.
    using Owner = std::function<std::weak_ptr<void>()>;

    explicit Owned(Owner owner) : owner_(std::move(owner)) {}

    // As enable_shared_from_this's: the first throws once the owner has gone, the second is empty then.
    std::shared_ptr<T> shared_from_this() { return {std::shared_ptr<void>(owner_()), static_cast<T*>(this)}; }
    std::weak_ptr<T> weak_from_this() {
        auto owner = owner_().lock();
        return owner ? std::weak_ptr<T>(std::shared_ptr<T>(owner, static_cast<T*>(this))) : std::weak_ptr<T>();
    }

private:
    Owner owner_;
};

}  // namespace velmora::desktop
