// Hooks between the task code and the file and memory code of the layer (not for the driver).
#pragma once

struct files_struct;
struct mm_struct;
struct task_struct;

// A new, empty file table with one reference; a copy of another (fork); another reference; drop.
struct files_struct *files_struct_new(void);
struct files_struct *files_struct_dup(struct files_struct *src);
struct files_struct *files_struct_get(struct files_struct *files);
void files_struct_put(struct files_struct *files);

// A new, empty address space with one reference; another reference; drop.
struct mm_struct *mm_struct_new(void);
struct mm_struct *mm_struct_get(struct mm_struct *mm);
void mm_struct_put(struct mm_struct *mm);

// Set by the block layer: sends the plugged requests of a task (io_schedule calls it).
extern void (*sched_flush_plug_hook)(struct task_struct *);
