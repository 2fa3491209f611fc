#include "kiv_thread.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <unistd.h>

// Programming errors stop the program in every build type, naming the
// function, this source file and the failed condition: a broken lock count
// is not something any caller recovers from, and running on with it would
// corrupt the state the lock guards.
#define KIV_THREAD_ASSERT(cond, function)                                                                    \
	do                                                                                                       \
	{                                                                                                        \
		if (!(cond)) KivThreadAssertFail(#cond, function, __LINE__);                                         \
	} while (0)

namespace
{
[[noreturn]] void KivThreadAssertFail(const char *condition, const char *function, int line)
{
	fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", "kiv_thread", line, function, condition);
	fflush(stderr);
	abort();
}

const char kClockFailure[] = "gettimeofday failed, timer won't work!\n";

/// Reads the steady clock into ticks; false when it cannot be read.
bool ReadTicks(uint32_t &ticks)
{
	struct timespec ts;
	if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
	{
		fputs(kClockFailure, stderr);
		return false;
	}
	ticks = TicksFromClock(static_cast<uint64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec / 1000));
	return true;
}
} // namespace

bool ThreadCreate(KivThreadHandle &handle, KivThreadEntry entry, void *arg)
{
	return pthread_create(&handle, nullptr, entry, arg) == 0;
}

bool ThreadJoin(KivThreadHandle handle)
{
	return pthread_join(handle, nullptr) == 0;
}

KivThreadMutex::KivThreadMutex()
{
	m_bInitialised = pthread_mutex_init(&m_mutex, nullptr) == 0;
}

KivThreadMutex::~KivThreadMutex()
{
	if (m_bInitialised) pthread_mutex_destroy(&m_mutex);
}

void KivThreadMutex::DeleteThis()
{
	delete this;
}

void KivThreadMutex::LockPlatform(const char *function)
{
	if (pthread_mutex_lock(&m_mutex) != 0) KIV_THREAD_ASSERT(false, function);
	KIV_THREAD_ASSERT(m_stLockCount == 0, function);
	m_stLockCount = 1;
}

bool KivThreadMutex::Lock()
{
	if (!m_bInitialised) return false;
	LockPlatform("Lock");
	return true;
}

bool KivThreadMutex::Unlock()
{
	if (!m_bInitialised) return false;
	KIV_THREAD_ASSERT(m_stLockCount > 0, "Unlock");
	--m_stLockCount;
	KIV_THREAD_ASSERT(m_stLockCount == 0, "Unlock");
	if (pthread_mutex_unlock(&m_mutex) != 0) KIV_THREAD_ASSERT(false, "Unlock");
	return true;
}

std::shared_ptr<KivThreadMutex> CreateThreadMutex()
{
	std::shared_ptr<KivThreadMutex> mutex = KivMakeShared<KivThreadMutex>();
	if (!mutex->IsInitialised()) return std::shared_ptr<KivThreadMutex>();
	return mutex;
}

KivThreadMutexSafe::~KivThreadMutexSafe()
{
	if (m_bLocked && m_pMutex->IsInitialised()) m_pMutex->Unlock();
}

void KivThreadMutexSafe::DeleteThis()
{
	delete this;
}

std::shared_ptr<KivThreadMutexSafe> CreateThreadMutexSafe(KivThreadMutex *pMutex)
{
	if (!pMutex || !pMutex->IsInitialised()) throw std::runtime_error("Safe mutex lock failed");
	// The holder exists before the lock is taken so that nothing between the
	// lock and the shared pointer can throw and leave the mutex locked.
	std::shared_ptr<KivThreadMutexSafe> safe(new KivThreadMutexSafe(pMutex), KivDeleter::deleter());
	pMutex->LockPlatform("CreateThreadMutexSafe");
	safe->m_bLocked = true;
	return safe;
}

std::shared_ptr<KivThreadMutexSafe> CreateThreadMutexSafe(const std::shared_ptr<KivThreadMutex> &mutex)
{
	return CreateThreadMutexSafe(mutex.get());
}

uint32_t TicksFromClock(uint64_t seconds, uint32_t microseconds)
{
	return static_cast<uint32_t>((seconds & 0x3FFFFF) * 1000 + microseconds / 1000);
}

uint32_t GetTicks()
{
	uint32_t ticks = 0;
	ReadTicks(ticks);
	return ticks;
}

uint32_t GetElapsed(uint32_t start)
{
	uint32_t ticks = 0;
	ReadTicks(ticks);
	return ticks - start;
}

void SleepMs(uint32_t ms)
{
	// usleep rejects 1,000,000 microseconds and more on some systems, and a
	// signal may cut the sleep short: sleep in whole steps until done.
	struct timespec ts;
	ts.tv_sec = ms / 1000;
	ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
	{
	}
}

uint32_t KivTimer::GetTicks()
{
	return ::GetTicks();
}

uint32_t KivTimer::GetElapsed(uint32_t start)
{
	return ::GetElapsed(start);
}
