// Placeholder until the file layer lands.
#include "kernel/task_hooks.h"
struct files_struct *files_struct_new(void) { return nullptr; }
struct files_struct *files_struct_dup(struct files_struct *) { return nullptr; }
struct files_struct *files_struct_get(struct files_struct *f) { return f; }
void files_struct_put(struct files_struct *) {}
