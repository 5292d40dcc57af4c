// The scan store: which ids may name a scan, how much must go to make room,
// and that only a committed scan is ever listed.
#include "scanstore.h"
#include "testproc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each id goes through scanstore_valid_id; the 49-character case is rejected, and the id made from
// a seconds count must come out in the same date-time form as the first accepted case.
TEST(ScanStore, OnlyPlainIdsNameAScan)
{
	const struct {
		const char *id;
		bool ok;
	} cases[] = {
		{"20261213-063512", true}, {"20261213-063512-2", true}, {"a_b", true},
		{"", false},		   {".", false},		{"..", false},
		{".tmp-20261213-063512", false}, {"a/b", false},	{"..%2f..%2fetc", false},
		{"a%00b", false},	   {"-x", false},		{"a b", false},
		{"a\\b", false},	   {"a.ply", false},
		{"0123456789012345678901234567890123456789012345678", false}, // 49 characters
	};
	for (const auto &c : cases)
		EXPECT_EQ(scanstore_valid_id(c.id), c.ok) << c.id;
	EXPECT_EQ(scanstore_make_id(1797143712), "20261213-063512");
}

TEST(ScanStore, PlanDeletesTheOldestUntilBothLimitsHold)
{
	const uint64_t M = 1u << 20;
	const struct {
		const char *name;
		std::vector<uint64_t> newest_first;
		uint64_t free_bytes, need, on_disk, size, margin;
		// How many of the oldest scans must go for the new one to fit, or -1 when even deleting
		// all of them would not make room.
		int gone;
	} cases[] = {
		{"fits as it is", {10 * M, 10 * M}, 1000 * M, 30 * M, 0, 100 * M, 10 * M, 0},
		{"size limit takes the oldest", {10 * M, 20 * M, 30 * M}, 1000 * M, 50 * M, 0, 100 * M, 0, 1},
		{"size limit takes two", {10 * M, 20 * M, 30 * M}, 1000 * M, 75 * M, 0, 100 * M, 0, 2},
		{"free space with margin", {10 * M, 20 * M}, 25 * M, 20 * M, 0, 1000 * M, 10 * M, 1},
		{"written bytes are already off the free space", {}, 5 * M, 20 * M, 18 * M, 100 * M, 2 * M, 0},
		{"larger than the store", {10 * M}, 1000 * M, 101 * M, 0, 100 * M, 0, -1},
		{"disk too small even empty", {10 * M}, 5 * M, 20 * M, 0, 100 * M, 0, -1},
		{"margin larger than the free space", {}, 5 * M, 1, 0, 100 * M, 10 * M, -1},
		{"no wrap near the top", {UINT64_MAX / 2}, UINT64_MAX, UINT64_MAX, 0, UINT64_MAX, 0, 1},
	};
	// Worked row "size limit takes two": 10+20+30 = 60 M stored plus 75 M needed is 135 M;
	// dropping the oldest 30 M leaves 105 M, still above 100, and dropping 20 M more leaves 85 M,
	// so 2. The top row checks that these sums do not wrap.
	for (const auto &c : cases)
		EXPECT_EQ(scanstore_plan_room(c.newest_first, c.free_bytes, c.need, c.on_disk, {c.size, c.margin}),
			  c.gone)
			<< c.name;
}

TEST(ScanStore, OnlyCommittedScansAreListedAndLeftoversGoAtStart)
{
	test_dir dir;
	const std::string root = dir.file("store/scans");
	std::string err, tmp, id;
	ASSERT_EQ(scanstore_prepare(root, &err), 0) << err;

	// A scan interrupted at any point before its commit (a killed recorder)
	// is never listed; the next start removes it.
	ASSERT_EQ(scanstore_begin(root, "20260101-000000", &tmp, &err), 0) << err;
	ASSERT_TRUE(write_file(tmp + "/points.bin", std::string(40, 'p')));
	std::vector<scanstore_entry> v;
	ASSERT_EQ(scanstore_list(root, &v, &err), 0);
	EXPECT_TRUE(v.empty());
	// The 1 is the one unfinished directory that prepare removed, which is why the temporary path
	// is gone on the next line.
	EXPECT_EQ(scanstore_prepare(root, &err), 1);
	EXPECT_EQ(access(tmp.c_str(), F_OK), -1);

	// Committed scans appear whole, newest first; a taken id gets a suffix.
	for (const char *sid : {"20260101-000000", "20260102-000000", "20260102-000000"}) {
		// The third pass reuses a taken id, so commit hands back a suffixed id through `id`.
		ASSERT_EQ(scanstore_begin(root, sid, &tmp, &err), 0) << err;
		ASSERT_TRUE(write_file(tmp + "/scan.ply", "ply"));
		ASSERT_EQ(scanstore_commit(root, tmp, sid, &id, &err), 0) << err;
	}
	EXPECT_EQ(id, "20260102-000000-2");
	ASSERT_EQ(scanstore_list(root, &v, &err), 0);
	ASSERT_EQ(v.size(), 3u);
	EXPECT_EQ(v[0].id, "20260102-000000-2");
	EXPECT_EQ(v[2].id, "20260101-000000");
	// The scan's size is the sum of its file sizes: the 3 bytes of "ply" and nothing for the empty
	// frames directory.
	EXPECT_EQ(v[2].bytes, 3u + 0u) << "frames/ is empty";

	// Room for a scan of 5 bytes in a store of 8: the two oldest go.
	std::vector<std::string> deleted;
	// Three scans of 3 bytes fill 9, and adding 5 gives 14 against a limit of 8; dropping the
	// oldest leaves 11 and the next leaves 8, so exactly two go.
	ASSERT_EQ(scanstore_make_room(root, 5, 0, {8, 0}, &deleted, &err), 0) << err;
	EXPECT_EQ(deleted, (std::vector<std::string>{"20260101-000000", "20260102-000000"}));
	// A need of 9 exceeds the whole store of 8, so the plan fails and returns -ENOSPC before
	// anything is deleted.
	EXPECT_EQ(scanstore_make_room(root, 9, 0, {8, 0}, &deleted, &err), -ENOSPC);
	EXPECT_NE(err.find("store full"), std::string::npos) << err;
	ASSERT_EQ(scanstore_list(root, &v, &err), 0);
	EXPECT_EQ(v.size(), 1u) << "a refused room deletes nothing";

	EXPECT_EQ(scanstore_delete(root, "20260102-000000-2", &err), 0) << err;
	EXPECT_EQ(scanstore_delete(root, "20260102-000000-2", &err), -ENOENT);
	// ".." is refused as a missing id, the same as the scan just deleted.
	EXPECT_EQ(scanstore_delete(root, "..", &err), -ENOENT);
	ASSERT_EQ(scanstore_list(root, &v, &err), 0);
	EXPECT_TRUE(v.empty());
}

TEST(ScanStore, StoreThatCannotBeMadeIsReported)
{
	test_dir dir;
	ASSERT_TRUE(write_file(dir.file("file"), "x"));
	std::string err;
	// A regular file sits where the store's parent directory should be, so prepare cannot create
	// the store.
	EXPECT_LT(scanstore_prepare(dir.file("file/scans"), &err), 0);
	EXPECT_NE(err.find("cannot be created"), std::string::npos) << err;
}

} // namespace
