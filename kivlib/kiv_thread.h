#pragma once

// Threads, a non-recursive counted mutex with its scoped lock, and a
// millisecond tick clock.

#include "KivDeleter.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>

/// Platform thread handle, stored by the caller of ThreadCreate.
typedef pthread_t KivThreadHandle;
/// Entry function of a thread: takes and returns an untyped pointer.
typedef void *(*KivThreadEntry)(void *);

/// Starts a thread running entry(arg) with default attributes. Returns true
/// on success and stores the handle; the caller must join it with ThreadJoin.
bool ThreadCreate(KivThreadHandle &handle, KivThreadEntry entry, void *arg);
/// Waits for the thread to end (its return value is discarded). True on success.
bool ThreadJoin(KivThreadHandle handle);

class KivThreadMutexSafe;

/// Non-recursive mutex that counts its holders (0 or 1) and stops the program
/// on misuse (unlock without lock, broken count, platform lock errors).
/// Created only through CreateThreadMutex; released through KivDeleter.
class KivThreadMutex : public KivDeleter
{
public:
	/// Destroys the object (and its platform mutex if it was created).
	void DeleteThis() override;

	/// Locks. Returns false without locking when the platform mutex was never
	/// created. Locking twice from one thread blocks forever.
	bool Lock();
	/// Unlocks. Returns false when the platform mutex was never created.
	/// Unlocking a mutex that is not locked stops the program.
	bool Unlock();
	/// True once the platform mutex was created successfully.
	bool IsInitialised() const { return m_bInitialised; }
	/// Current holder count (0 or 1); read it only while holding the lock.
	size_t GetLockCount() const { return m_stLockCount; }

	/// Builds the object and tries to create its platform mutex; check
	/// IsInitialised(). Prefer CreateThreadMutex.
	KivThreadMutex();

private:
	friend class KivThreadMutexSafe;
	friend std::shared_ptr<KivThreadMutexSafe> CreateThreadMutexSafe(KivThreadMutex *pMutex);
	~KivThreadMutex() override;
	KivThreadMutex(const KivThreadMutex &) = delete;
	KivThreadMutex &operator=(const KivThreadMutex &) = delete;

	/// Lock steps without the initialised check (platform lock, count check);
	/// `function` names the caller in the assertion message.
	void LockPlatform(const char *function);

	size_t m_stLockCount = 0;
	bool m_bInitialised = false;
	pthread_mutex_t m_mutex;
};

/// Creates a mutex. Returns an empty pointer when the platform mutex cannot
/// be created.
std::shared_ptr<KivThreadMutex> CreateThreadMutex();

/// Scoped lock: holds the lock on a KivThreadMutex from creation until the
/// last shared pointer to it goes. The mutex must outlive it.
class KivThreadMutexSafe : public KivDeleter
{
public:
	/// Destroys the object, releasing the lock it holds.
	void DeleteThis() override;

private:
	friend std::shared_ptr<KivThreadMutexSafe> CreateThreadMutexSafe(KivThreadMutex *pMutex);
	explicit KivThreadMutexSafe(KivThreadMutex *pMutex) : m_pMutex(pMutex) {}
	~KivThreadMutexSafe() override;
	KivThreadMutexSafe(const KivThreadMutexSafe &) = delete;
	KivThreadMutexSafe &operator=(const KivThreadMutexSafe &) = delete;

	KivThreadMutex *m_pMutex;
	bool m_bLocked = false;
};

/// Takes the lock on `pMutex` and returns the object that holds it. Throws
/// std::runtime_error "Safe mutex lock failed" when the mutex is null or its
/// platform mutex was never created.
std::shared_ptr<KivThreadMutexSafe> CreateThreadMutexSafe(KivThreadMutex *pMutex);
/// As above, for a mutex held in a shared pointer (which may be empty).
std::shared_ptr<KivThreadMutexSafe> CreateThreadMutexSafe(const std::shared_ptr<KivThreadMutex> &mutex);

/// Milliseconds of a steady clock that never jumps with the wall clock:
/// (seconds & 0x3FFFFF) * 1000 + microseconds / 1000, so the value restarts
/// at 0 every 4,194,304 seconds. On clock failure prints a line on standard
/// error and returns 0.
uint32_t GetTicks();
/// GetTicks() - start in unsigned 32-bit arithmetic (the wrap is not corrected).
uint32_t GetElapsed(uint32_t start);
/// The tick value of a clock reading of `seconds` and `microseconds`.
uint32_t TicksFromClock(uint64_t seconds, uint32_t microseconds);
/// Suspends the calling thread for `ms` milliseconds.
void SleepMs(uint32_t ms);

/// Tick clock behind an interface, for components that take a clock.
class IKivTimer
{
public:
	/// As the free function GetTicks.
	virtual uint32_t GetTicks() = 0;
	/// As the free function GetElapsed.
	virtual uint32_t GetElapsed(uint32_t start) = 0;

protected:
	virtual ~IKivTimer() = default;
};

/// IKivTimer over the free functions.
class KivTimer : public IKivTimer, public KivDeleter
{
public:
	uint32_t GetTicks() override;
	uint32_t GetElapsed(uint32_t start) override;
	void DeleteThis() override { delete this; }
};
