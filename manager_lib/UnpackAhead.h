#pragma once

// Unpacking a zip archive's files on a thread of its own, ahead of the one
// that writes them: inflating (and checking) the next entries takes one core
// while the writer waits on the drive.

#include "kiv_zip.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// Unpacks the file entries of a list (folders are passed over) in order on
/// a thread it owns, into a fixed set of buffers: at most `chunks` pieces of
/// `chunkSize` bytes are ready at a time, so memory stays bounded however
/// far the writer falls behind. The thread stops at the first failing entry,
/// and is stopped and joined by Stop and the destructor.
class UnpackAhead
{
public:
	/// Nothing runs yet.
	UnpackAhead(size_t chunkSize, size_t chunks);
	/// Stops and joins the thread.
	~UnpackAhead();
	UnpackAhead(const UnpackAhead &) = delete;
	UnpackAhead &operator=(const UnpackAhead &) = delete;

	/// Opens the archive at `package` for the thread's own use (false when it
	/// cannot be opened; nothing is started then) and starts unpacking the
	/// file entries of `entries`, which must have been listed from it.
	bool Start(const std::string &package, const std::vector<KivZipEntry> &entries);

	/// The next piece of the entry at `index` in the list, which must be the
	/// next file entry in order, waiting for it to be unpacked: Ok with
	/// `size` bytes at `data`, valid until the next call; Ok with a size of 0
	/// when the entry is complete (its size and CRC-32 matched); or the
	/// entry's failure (its data handed on before must be thrown away).
	/// Rethrows what ended the thread unexpectedly (memory ran out).
	KivZipReadResult Next(size_t index, const char *&data, size_t &size);

	/// Stops and joins the thread (at once: it checks between pieces).
	void Stop();

private:
	struct Piece
	{
		size_t index = 0;
		KivZipReadResult result = KivZipReadResult::Ok;
		size_t size = 0;
		std::vector<char> *pBuffer = nullptr;
	};

	void Unpack();
	std::vector<char> *TakeFreeBuffer();
	void Hand(const Piece &piece);

	const size_t m_stChunkSize;
	std::vector<std::vector<char>> m_buffers;
	std::vector<KivZipEntry> m_lstEntries;
	KivZipArchive m_zip;

	std::mutex m_mutex;
	std::condition_variable m_cvReady; ///< a piece was handed, or the thread ended
	std::condition_variable m_cvFree;  ///< a buffer came free, or a stop was asked
	std::vector<std::vector<char> *> m_lstFree;
	std::deque<Piece> m_queue;
	std::vector<char> *m_pInUse = nullptr; ///< the buffer the last Next handed out
	bool m_bStop = false;
	bool m_bEnded = false;
	std::exception_ptr m_pFailure;
	std::thread m_thread;
};
