// Intrusive red-black trees: the caller embeds a struct rb_node in its own object, walks down
// from the root with its own comparison to find the link where a new node belongs, links it with
// rb_link_node() and rebalances with rb_insert_color(). Lookups are plain descents by the caller.
//
// No locking and no allocation: every call only rewires the nodes it is given, so all of them are
// safe in any context, under a spin lock or in interrupt context. The caller guards each tree
// with the lock that owns it, for readers as well as writers (a rebalance moves nodes under a
// concurrent reader).
// REQUIRES: the lock that owns the tree, held across the descent and the link/insert or erase.
//
// A node's parent pointer and its colour share one word: nodes are pointer-aligned, so bit 0
// is free to hold the colour (0 red, 1 black). The root's parent is null.
#pragma once

#include "kernel/types.h"

struct rb_node {
	unsigned long __rb_parent_color;
	struct rb_node *rb_right;
	struct rb_node *rb_left;
};

struct rb_root {
	struct rb_node *rb_node;
};

#define RB_RED 0UL
#define RB_BLACK 1UL

#define RB_ROOT (rb_root{ nullptr })

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
// As rb_entry(), but a null node gives a null object (for the results of rb_first/rb_next...).
#define rb_entry_safe(ptr, type, member)                                   \
	({                                                                 \
		struct rb_node *__rb_ptr = (ptr);                          \
		__rb_ptr ? rb_entry(__rb_ptr, type, member) : (type *)nullptr; \
	})

#define RB_EMPTY_ROOT(root) ((root)->rb_node == nullptr)

// A node that is in no tree points at itself as parent; RB_CLEAR_NODE marks it so, and
// RB_EMPTY_NODE asks it. rb_erase() does not clear the node: call RB_CLEAR_NODE after it if the
// node will be asked later.
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

static inline struct rb_node *rb_parent(const struct rb_node *n)
{
	return (struct rb_node *)(n->__rb_parent_color & ~3UL);
}

static inline unsigned long rb_color(const struct rb_node *n) { return n->__rb_parent_color & 1UL; }
static inline bool rb_is_red(const struct rb_node *n) { return rb_color(n) == RB_RED; }
static inline bool rb_is_black(const struct rb_node *n) { return rb_color(n) == RB_BLACK; }

// Links node as a red leaf at *rb_link, which is parent->rb_left, parent->rb_right, or
// &root->rb_node with a null parent for an empty tree. The tree is not balanced again until
// rb_insert_color() is called on the same node; nothing else may touch the tree in between.
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = nullptr;
	node->rb_right = nullptr;
	*rb_link = node;
}

// Restores the red-black invariants after rb_link_node(node, ...). O(log n), at most two rotations.
void rb_insert_color(struct rb_node *node, struct rb_root *root);

// Unlinks node, which must be in the tree under root, and rebalances. O(log n), at most three
// rotations. The node's own fields are left stale; the object may be freed or linked again.
void rb_erase(struct rb_node *node, struct rb_root *root);

// Smallest and largest node in key order, or null for an empty tree. O(log n).
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);

// In-order successor and predecessor, or null at the end (or for a node marked RB_CLEAR_NODE).
// Amortised O(1) over a whole walk; the tree must not change during the walk.
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
