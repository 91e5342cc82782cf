// Placeholder until the user-memory layer lands.
#include "kernel/task_hooks.h"
struct mm_struct *mm_struct_new(void) { return nullptr; }
struct mm_struct *mm_struct_get(struct mm_struct *m) { return m; }
void mm_struct_put(struct mm_struct *) {}
