#pragma once

#include <memory>

/// Base of every component and runtime object handed out in a shared pointer.
/// Its one virtual operation destroys the object through the implementation's
/// own destructor, so no object is ever deleted through an interface pointer.
class KivDeleter
{
public:
	/// Deleter functor for std::shared_ptr: calls the object's DeleteThis.
	struct deleter
	{
		void operator()(KivDeleter *p) const
		{
			if (p) p->DeleteThis();
		}
	};

	/// Destroys the object. Every implementation overrides it with `delete this`.
	virtual void DeleteThis() = 0;

protected:
	virtual ~KivDeleter() = default;
};

/// Makes a shared pointer to a new T (which derives from KivDeleter) that is
/// destroyed through KivDeleter::deleter.
template <typename T, typename... Args>
std::shared_ptr<T> KivMakeShared(Args &&...args)
{
	T *p = new T(std::forward<Args>(args)...);
	return std::shared_ptr<T>(p, KivDeleter::deleter());
}
