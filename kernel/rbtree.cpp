// Red-black tree rebalancing. Invariants kept between calls:
//   1. the root is black;
//   2. a red node has no red child;
//   3. every path from a node down to a null link passes the same number of black nodes.
// Null links count as black. Together they bound the height by 2 * log2(n + 1).
#include "kernel/rbtree.h"

// The layout is part of the contract: the parent/colour word first, then right, then left.
static_assert(offsetof(struct rb_node, __rb_parent_color) == 0);
static_assert(offsetof(struct rb_node, rb_right) == sizeof(unsigned long));
static_assert(offsetof(struct rb_node, rb_left) == sizeof(unsigned long) + sizeof(void *));
static_assert(alignof(struct rb_node) >= 2, "bit 0 of the parent word holds the colour");

static inline void rb_set_parent(struct rb_node *n, struct rb_node *parent)
{
	n->__rb_parent_color = (unsigned long)parent | rb_color(n);
}

static inline void rb_set_color(struct rb_node *n, unsigned long color)
{
	n->__rb_parent_color = (n->__rb_parent_color & ~1UL) | color;
}

static inline void rb_set_red(struct rb_node *n) { rb_set_color(n, RB_RED); }
static inline void rb_set_black(struct rb_node *n) { rb_set_color(n, RB_BLACK); }

// A null link is black.
static inline bool rb_black_or_null(const struct rb_node *n) { return !n || rb_is_black(n); }

// Points the link that held old (in parent, or the root if parent is null) at repl.
static inline void rb_change_child(struct rb_node *old, struct rb_node *repl, struct rb_node *parent,
				   struct rb_root *root)
{
	if (!parent)
		root->rb_node = repl;
	else if (parent->rb_left == old)
		parent->rb_left = repl;
	else
		parent->rb_right = repl;
}

// x's right child y takes x's place; x becomes y's left child. Colours stay with their nodes.
static void rb_rotate_left(struct rb_node *x, struct rb_root *root)
{
	struct rb_node *y = x->rb_right;
	struct rb_node *parent = rb_parent(x);

	x->rb_right = y->rb_left;
	if (y->rb_left)
		rb_set_parent(y->rb_left, x);
	rb_set_parent(y, parent);
	rb_change_child(x, y, parent, root);
	y->rb_left = x;
	rb_set_parent(x, y);
}

// Mirror of rb_rotate_left().
static void rb_rotate_right(struct rb_node *x, struct rb_root *root)
{
	struct rb_node *y = x->rb_left;
	struct rb_node *parent = rb_parent(x);

	x->rb_left = y->rb_right;
	if (y->rb_right)
		rb_set_parent(y->rb_right, x);
	rb_set_parent(y, parent);
	rb_change_child(x, y, parent, root);
	y->rb_right = x;
	rb_set_parent(x, y);
}

void rb_insert_color(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *parent;

	// node is red; the only invariant that can be broken is a red parent above it.
	while ((parent = rb_parent(node)) && rb_is_red(parent)) {
		// A red parent is never the root, so the grandparent exists (and is black).
		struct rb_node *gparent = rb_parent(parent);

		if (parent == gparent->rb_left) {
			struct rb_node *uncle = gparent->rb_right;

			if (uncle && rb_is_red(uncle)) {
				// Push the grandparent's blackness down one level; the
				// conflict may move up to the grandparent.
				rb_set_black(parent);
				rb_set_black(uncle);
				rb_set_red(gparent);
				node = gparent;
				continue;
			}
			if (node == parent->rb_right) {
				// Turn the inner case into the outer one.
				rb_rotate_left(parent, root);
				node = parent;
				parent = rb_parent(node);
			}
			rb_set_black(parent);
			rb_set_red(gparent);
			rb_rotate_right(gparent, root);
			break;
		} else {
			struct rb_node *uncle = gparent->rb_left;

			if (uncle && rb_is_red(uncle)) {
				rb_set_black(parent);
				rb_set_black(uncle);
				rb_set_red(gparent);
				node = gparent;
				continue;
			}
			if (node == parent->rb_left) {
				rb_rotate_right(parent, root);
				node = parent;
				parent = rb_parent(node);
			}
			rb_set_black(parent);
			rb_set_red(gparent);
			rb_rotate_left(gparent, root);
			break;
		}
	}
	rb_set_black(root->rb_node);
}

// The subtree at x (possibly a null link under parent) is one black short of its sibling's.
static void rb_erase_fixup(struct rb_node *x, struct rb_node *parent, struct rb_root *root)
{
	while (rb_black_or_null(x) && x != root->rb_node) {
		// x is short of a black, so its sibling's subtree holds at least one black node:
		// the sibling exists. For the same reason a null x is never beside a null sibling,
		// which makes the left/right test below unambiguous.
		if (x == parent->rb_left) {
			struct rb_node *sib = parent->rb_right;

			if (rb_is_red(sib)) {
				// Make the sibling black, keeping the black heights.
				rb_set_black(sib);
				rb_set_red(parent);
				rb_rotate_left(parent, root);
				sib = parent->rb_right;
			}
			if (rb_black_or_null(sib->rb_left) && rb_black_or_null(sib->rb_right)) {
				// Take a black from both sides; parent now carries the shortage.
				rb_set_red(sib);
				x = parent;
				parent = rb_parent(x);
				continue;
			}
			if (rb_black_or_null(sib->rb_right)) {
				// Move the sibling's red child to the outer side.
				rb_set_black(sib->rb_left);
				rb_set_red(sib);
				rb_rotate_right(sib, root);
				sib = parent->rb_right;
			}
			// The outer red nephew becomes black and the rotation adds a black above x.
			rb_set_color(sib, rb_color(parent));
			rb_set_black(parent);
			rb_set_black(sib->rb_right);
			rb_rotate_left(parent, root);
			return;
		} else {
			struct rb_node *sib = parent->rb_left;

			if (rb_is_red(sib)) {
				rb_set_black(sib);
				rb_set_red(parent);
				rb_rotate_right(parent, root);
				sib = parent->rb_left;
			}
			if (rb_black_or_null(sib->rb_left) && rb_black_or_null(sib->rb_right)) {
				rb_set_red(sib);
				x = parent;
				parent = rb_parent(x);
				continue;
			}
			if (rb_black_or_null(sib->rb_left)) {
				rb_set_black(sib->rb_right);
				rb_set_red(sib);
				rb_rotate_left(sib, root);
				sib = parent->rb_left;
			}
			rb_set_color(sib, rb_color(parent));
			rb_set_black(parent);
			rb_set_black(sib->rb_left);
			rb_rotate_right(parent, root);
			return;
		}
	}
	// A red x (or the root) absorbs the missing black.
	if (x)
		rb_set_black(x);
}

void rb_erase(struct rb_node *node, struct rb_root *root)
{
	struct rb_node *child;	// what moves into the place that loses a node
	struct rb_node *parent; // parent of that place after the unlink
	unsigned long removed;	// colour of the place that loses a node

	if (node->rb_left && node->rb_right) {
		// Two children: the in-order successor (leftmost of the right subtree, so it has no
		// left child) takes node's place and colour; the place it leaves is what shrinks.
		struct rb_node *succ = node->rb_right;

		while (succ->rb_left)
			succ = succ->rb_left;
		child = succ->rb_right;
		removed = rb_color(succ);
		if (rb_parent(succ) == node) {
			parent = succ;
		} else {
			parent = rb_parent(succ);
			parent->rb_left = child;
			if (child)
				rb_set_parent(child, parent);
			succ->rb_right = node->rb_right;
			rb_set_parent(node->rb_right, succ);
		}
		succ->rb_left = node->rb_left;
		rb_set_parent(node->rb_left, succ);
		rb_change_child(node, succ, rb_parent(node), root);
		succ->__rb_parent_color = node->__rb_parent_color;
	} else {
		child = node->rb_left ? node->rb_left : node->rb_right;
		parent = rb_parent(node);
		removed = rb_color(node);
		if (child)
			rb_set_parent(child, parent);
		rb_change_child(node, child, parent, root);
	}

	// Removing a red place changes no black height.
	if (removed == RB_BLACK)
		rb_erase_fixup(child, parent, root);
}

struct rb_node *rb_first(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;

	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

struct rb_node *rb_last(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;

	if (!n)
		return nullptr;
	while (n->rb_right)
		n = n->rb_right;
	return n;
}

struct rb_node *rb_next(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_right) {
		struct rb_node *n = node->rb_right;

		while (n->rb_left)
			n = n->rb_left;
		return n;
	}
	// Climb while coming up from a right child; the first ancestor reached from its left
	// subtree is the successor.
	while ((parent = rb_parent(node)) && node == parent->rb_right)
		node = parent;
	return parent;
}

struct rb_node *rb_prev(const struct rb_node *node)
{
	struct rb_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_left) {
		struct rb_node *n = node->rb_left;

		while (n->rb_right)
			n = n->rb_right;
		return n;
	}
	while ((parent = rb_parent(node)) && node == parent->rb_left)
		node = parent;
	return parent;
}
