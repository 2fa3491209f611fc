// The start-up downloads of the worker (the control file and the disc
// database, fetched once per run) on a thread of their own, owned and joined
// by the worker, so that a slow or silent server never holds up the drive
// scans; and, back on the scan thread, the naming of the discs that were
// scanned before the disc database arrived, after which the worker is ready.
// Once it is ready, every listed drive carries the names of the tables.

#include "Worker.h"

#include "kiv_numstr.h"

#include <stdexcept>

void *Worker::FetchThreadEntry(void *pArg)
{
	static_cast<Worker *>(pArg)->FetchThreadBody();
	return nullptr;
}

void Worker::FetchThreadBody()
{
	try
	{
		FetchControlFile();
		if (m_bQuit) return;
		LoadDiscDatabase();
		if (m_bQuit) return;
		// The scan thread names the discs it already listed with the tables
		// just published, then sets the ready flag.
		m_bStartupFetched = true;
		Wake();
	}
	catch (const std::exception &e)
	{
		// The worker then never becomes ready, as when the first pass failed.
		AddError(std::string(WorkerMessage::kUnexpectedException) + e.what());
	}
}

void Worker::FinishStartup()
{
	try
	{
		RenameDiscs();
	}
	catch (const std::exception &e)
	{
		// Only names are lost; the worker still becomes ready.
		AddError(std::string(WorkerMessage::kUnexpectedException) + e.what());
	}
	{
		auto lock = CreateThreadMutexSafe(m_pMutex);
		m_bReady = true;
	}
	NotifyChange();
}

void Worker::RenameDiscs()
{
	DriveMap mapDrives;
	{
		auto lock = CreateThreadMutexSafe(m_pMutex);
		if (m_mapDiscNames.empty() && m_mapPlayerNames.empty()) return;
		mapDrives = m_mapDrives;
	}
	if (mapDrives.empty()) return;

	const std::wstring strDiscFolder = Utf8ToWStr(kDriveDiscFolder) + L"/";
	for (auto &drive : mapDrives)
	{
		for (DiscInfo &disc : drive.second.discList)
		{
			if (m_bQuit) return;
			try
			{
				const DiscInfo named = ScanImage(drive.first + strDiscFolder + disc.fileName);
				disc.discName = named.discName;
				disc.playerNames = named.playerNames;
			}
			catch (const std::exception &)
			{
				// The image changed or went since the scan, which reported
				// it then; it keeps the names it had.
			}
		}
	}

	bool bChanged = false;
	{
		auto lock = CreateThreadMutexSafe(m_pMutex);
		for (const auto &drive : mapDrives)
		{
			// Only the record that was named here: a drive scanned again
			// meanwhile has a record (and policy object) of its own.
			auto it = m_mapDrives.find(drive.first);
			if (it == m_mapDrives.end() || it->second.policy != drive.second.policy) continue;
			for (size_t i = 0; i < it->second.discList.size() && i < drive.second.discList.size(); ++i)
			{
				DiscInfo &published = it->second.discList[i];
				const DiscInfo &named = drive.second.discList[i];
				if (published.fileName != named.fileName) continue;
				if (published.discName == named.discName && published.playerNames == named.playerNames)
					continue;
				published.discName = named.discName;
				published.playerNames = named.playerNames;
				bChanged = true;
			}
		}
	}
	if (bChanged) NotifyChange();
}
