// Red-black tree and hash tests. The tree is checked against its invariants and against a
// std::set model after every operation; random runs print their seed and replay with
// TAV_SEED=<seed>.
#include <gtest/gtest.h>

#include "tests/support/seed.h"

#include "kernel/hash.h"
#include "kernel/rbtree.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

struct item {
	int key;
	struct rb_node node;
};

item *to_item(const rb_node *n) { return rb_entry(const_cast<rb_node *>(n), item, node); }

// Inserts it unless its key is present; returns whether it was linked.
bool tree_insert(rb_root *root, item *it)
{
	rb_node **link = &root->rb_node, *parent = nullptr;

	while (*link) {
		parent = *link;
		int k = to_item(parent)->key;
		if (it->key < k)
			link = &parent->rb_left;
		else if (it->key > k)
			link = &parent->rb_right;
		else
			return false;
	}
	rb_link_node(&it->node, parent, link);
	rb_insert_color(&it->node, root);
	return true;
}

item *tree_find(const rb_root *root, int key)
{
	rb_node *n = root->rb_node;

	while (n) {
		int k = to_item(n)->key;
		if (key == k)
			return to_item(n);
		n = key < k ? n->rb_left : n->rb_right;
	}
	return nullptr;
}

// Walks the subtree, checking links, colours and order; returns its black height or -1.
int check_subtree(const rb_node *n, const rb_node *parent, std::vector<int> &keys, int depth,
		  int &max_depth, std::string &err)
{
	if (!n)
		return 1;
	max_depth = std::max(max_depth, depth);
	if (rb_parent(n) != parent) {
		err = "bad parent pointer at key " + std::to_string(to_item(n)->key);
		return -1;
	}
	if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right)))) {
		err = "red node with red child at key " + std::to_string(to_item(n)->key);
		return -1;
	}
	int lh = check_subtree(n->rb_left, n, keys, depth + 1, max_depth, err);
	if (lh < 0)
		return -1;
	keys.push_back(to_item(n)->key);
	int rh = check_subtree(n->rb_right, n, keys, depth + 1, max_depth, err);
	if (rh < 0)
		return -1;
	if (lh != rh) {
		err = "unequal black heights under key " + std::to_string(to_item(n)->key);
		return -1;
	}
	return lh + (rb_is_black(n) ? 1 : 0);
}

// Checks every invariant and that the tree holds exactly the model's keys, in order, both by
// structure and by rb_first/rb_next and rb_last/rb_prev walks. Empty string when all hold.
std::string check_tree(const rb_root *root, const std::set<int> &model, int *depth_out = nullptr)
{
	std::string err;
	std::vector<int> keys;
	int max_depth = 0;

	if (root->rb_node && !rb_is_black(root->rb_node))
		return "red root";
	if (check_subtree(root->rb_node, nullptr, keys, 1, max_depth, err) < 0)
		return err;
	if (keys != std::vector<int>(model.begin(), model.end()))
		return "in-order keys differ from the model";

	// Bounded walks, so that a cycle fails here instead of hanging.
	std::vector<int> fwd, rev;
	for (rb_node *n = rb_first(root); n && fwd.size() <= keys.size(); n = rb_next(n))
		fwd.push_back(to_item(n)->key);
	for (rb_node *n = rb_last(root); n && rev.size() <= keys.size(); n = rb_prev(n))
		rev.push_back(to_item(n)->key);
	if (fwd != keys)
		return "rb_first/rb_next walk differs from the in-order keys";
	if (std::vector<int>(rev.rbegin(), rev.rend()) != keys)
		return "rb_last/rb_prev walk differs from the reversed keys";
	if (depth_out)
		*depth_out = max_depth;
	return "";
}

// Nodes indexed by key, so each key has one fixed home that is linked at most once.
struct pool {
	std::vector<item> items;
	explicit pool(int n) : items(n)
	{
		for (int i = 0; i < n; i++) {
			items[i].key = i;
			RB_CLEAR_NODE(&items[i].node);
		}
	}
};

TEST(RbTree, EmptyTree)
{
	rb_root root = RB_ROOT;
	item lone{ 1, {} };

	EXPECT_TRUE(RB_EMPTY_ROOT(&root));
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);
	RB_CLEAR_NODE(&lone.node);
	EXPECT_TRUE(RB_EMPTY_NODE(&lone.node));
	EXPECT_EQ(rb_next(&lone.node), nullptr);
	EXPECT_EQ(rb_prev(&lone.node), nullptr);

	ASSERT_TRUE(tree_insert(&root, &lone));
	EXPECT_FALSE(RB_EMPTY_ROOT(&root));
	EXPECT_FALSE(RB_EMPTY_NODE(&lone.node));
	EXPECT_EQ(rb_first(&root), &lone.node);
	EXPECT_EQ(rb_next(&lone.node), nullptr);
	rb_erase(&lone.node, &root);
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));
}

// Random inserts and erases over a small key range, so that erases hit present keys often and
// the tree grows and shrinks through every rebalancing case.
TEST(RbTree, RandomOperationsKeepInvariants)
{
	TAV_TEST_SEED(seed);
	std::mt19937 rng(seed);

	for (int round = 0; round < 4; round++) {
		const int range = 16 << (round * 2); // 16, 64, 256, 1024 keys
		pool p(range);
		rb_root root = RB_ROOT;
		std::set<int> model;
		std::uniform_int_distribution<int> key(0, range - 1);

		for (int step = 0; step < 4000; step++) {
			int k = key(rng);
			// Bias towards inserts in the first half, erases in the second.
			bool insert = (int)(rng() % 100) < (step < 2000 ? 65 : 35);
			if (insert) {
				bool linked = tree_insert(&root, &p.items[k]);
				ASSERT_EQ(linked, model.insert(k).second) << "insert " << k;
			} else if (model.erase(k)) {
				rb_erase(&p.items[k].node, &root);
			}
			std::string err = check_tree(&root, model);
			ASSERT_EQ(err, "") << "range " << range << " step " << step << (insert ? " insert " : " erase ") << k;
		}
		while (!model.empty()) {
			int k = *model.begin();
			model.erase(model.begin());
			rb_erase(&tree_find(&root, k)->node, &root);
			ASSERT_EQ(check_tree(&root, model), "") << "draining, erased " << k;
		}
		EXPECT_TRUE(RB_EMPTY_ROOT(&root));
	}
}

// Sorted input is the worst case for an unbalanced tree; the height must stay logarithmic.
TEST(RbTree, SortedInsertsStayBalanced)
{
	const int n = 5000;
	struct order {
		const char *name;
		std::function<int(int)> key_at;
	} orders[] = {
		{ "ascending", [](int i) { return i; } },
		{ "descending", [](int i) { return n - 1 - i; } },
	};

	for (const auto &o : orders) {
		SCOPED_TRACE(o.name);
		pool p(n);
		rb_root root = RB_ROOT;
		std::set<int> model;

		for (int i = 0; i < n; i++) {
			int k = o.key_at(i);
			ASSERT_TRUE(tree_insert(&root, &p.items[k]));
			model.insert(k);
			if ((i & (i + 1)) == 0 || i == n - 1) { // at sizes 2^j - 1 and at the end
				int depth = 0;
				ASSERT_EQ(check_tree(&root, model, &depth), "") << "after " << i + 1;
				ASSERT_LE(depth, 2 * std::log2(i + 2)) << "after " << i + 1;
			}
		}
	}
}

// Erase of nodes chosen by their position in the tree, each from a fresh tree of 1..31.
TEST(RbTree, EraseByPosition)
{
	struct row {
		const char *name;
		std::function<rb_node *(rb_root *)> pick;
	} rows[] = {
		{ "root", [](rb_root *r) { return r->rb_node; } },
		{ "first", [](rb_root *r) { return rb_first(r); } },
		{ "last", [](rb_root *r) { return rb_last(r); } },
		{ "leaf",
		  [](rb_root *r) {
			  for (rb_node *n = rb_first(r); n; n = rb_next(n))
				  if (!n->rb_left && !n->rb_right && rb_parent(n))
					  return n;
			  return (rb_node *)nullptr;
		  } },
		{ "two children, not root",
		  [](rb_root *r) {
			  for (rb_node *n = rb_first(r); n; n = rb_next(n))
				  if (n->rb_left && n->rb_right && rb_parent(n))
					  return n;
			  return (rb_node *)nullptr;
		  } },
		{ "two children, successor deeper than its right child",
		  [](rb_root *r) {
			  for (rb_node *n = rb_first(r); n; n = rb_next(n))
				  if (n->rb_left && n->rb_right && n->rb_right->rb_left)
					  return n;
			  return (rb_node *)nullptr;
		  } },
	};

	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		pool p(32);
		rb_root root = RB_ROOT;
		std::set<int> model;
		for (int k = 1; k < 32; k++) {
			tree_insert(&root, &p.items[k]);
			model.insert(k);
		}
		rb_node *victim = row.pick(&root);
		ASSERT_NE(victim, nullptr);
		int k = to_item(victim)->key;
		rb_erase(victim, &root);
		model.erase(k);
		EXPECT_EQ(tree_find(&root, k), nullptr);
		EXPECT_EQ(check_tree(&root, model), "");
	}
}

// Taking the root away again and again exercises the two-children path at the top of the tree
// and the fixups that reach the root.
TEST(RbTree, EraseRootUntilEmpty)
{
	pool p(200);
	rb_root root = RB_ROOT;
	std::set<int> model;
	for (int k = 0; k < 200; k++) {
		tree_insert(&root, &p.items[(k * 7) % 200]);
		model.insert((k * 7) % 200);
	}
	ASSERT_EQ(check_tree(&root, model), "");
	while (!RB_EMPTY_ROOT(&root)) {
		int k = to_item(root.rb_node)->key;
		rb_erase(root.rb_node, &root);
		model.erase(k);
		ASSERT_EQ(check_tree(&root, model), "") << "erased root " << k;
	}
	EXPECT_TRUE(model.empty());
}

// Exact 64x64 product modulo 2^64, done independently of the header's u64 arithmetic.
u32 reference_hash_64(u64 val, unsigned int bits)
{
	unsigned __int128 prod = (unsigned __int128)val * 0x61C8864680B583EBull;
	return (u32)((u64)prod >> (64 - bits));
}

TEST(Hash, KnownValues)
{
	struct row {
		u64 val;
		unsigned int bits;
		u32 want;
	} rows[] = {
		{ 0, 12, 0 },
		{ 1, 12, 0x61C },		// top 12 bits of the constant itself
		{ 1, 32, 0x61C88646 },
		{ 2, 12, 0xC39 },		// 2 * constant = 0xC3910C8D016B07D6
		{ ~0ull, 12, 0x9E3 },		// -constant = 0x9E3779B97F4A7C15
		{ 1ull << 63, 1, 1 },		// the constant is odd: only bit 0 survives, shifted to the top
		{ 0xDEADBEEFCAFEBABEull, 20, reference_hash_64(0xDEADBEEFCAFEBABEull, 20) },
		{ 123456789ull << 3, 12, reference_hash_64(123456789ull << 3, 12) },
	};
	for (const auto &r : rows)
		EXPECT_EQ(hash_64(r.val, r.bits), r.want) << std::hex << "val 0x" << r.val << " bits " << std::dec << r.bits;

	EXPECT_EQ(hash_32(0, 12), 0u);
	EXPECT_EQ(hash_32(1, 12), 0x61Cu);
	EXPECT_EQ(hash_32(~0u, 12), 0x9E3u); // -0x61C88647 mod 2^32 = 0x9E3779B9
	EXPECT_EQ(hash_32(1, 32), 0x61C88647u);
}

// Keys as the driver makes them: consecutive numbers and block-aligned sector numbers. Each set
// must land in range and spread over the buckets instead of piling into a few.
TEST(Hash, RangeAndSpread)
{
	const unsigned int bits = 12;
	const int buckets = 1 << bits;
	struct row {
		const char *name;
		u64 stride;
	} rows[] = {
		{ "consecutive", 1 },
		{ "4 KiB-aligned sectors", 8 },
		{ "1 MiB-aligned sectors", 2048 },
		{ "high bits only", 1ull << 40 },
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<int> load(buckets);
		for (int i = 0; i < 4 * buckets; i++) {
			u64 val = (u64)i * r.stride;
			u32 h = hash_64(val, bits);
			ASSERT_LT(h, (u32)buckets) << "val " << val;
			ASSERT_EQ(h, reference_hash_64(val, bits)) << "val " << val;
			load[h]++;
		}
		int used = 0, max_load = 0;
		for (int l : load) {
			used += l > 0;
			max_load = std::max(max_load, l);
		}
		// Keeping the low bits of the product instead would fill at most 1/8 of the
		// buckets for aligned keys; the top bits fill nearly all.
		EXPECT_GE(used, buckets * 3 / 4);
		EXPECT_LE(max_load, 16); // 4 keys per bucket on average
	}
}

} // namespace
