// A small symbol table of the layer's own functions, so that %ps and the offset of an address
// within its symbol can be answered as the kernel answers them.
//
// Context: registration may allocate (process context). Lookups are safe in every context.
#pragma once

#include "kernel/types.h"

#define KSYM_NAME_LEN 128
#define KSYM_SYMBOL_LEN 256

// Adds name at [addr, addr + size). size 0 asks the host's dynamic symbol table for the size
// (the executable must export its symbols); if it has none, the symbol is 1 byte long.
// Registering the same address again replaces the entry.
void kallsyms_add(const char *name, const void *addr, unsigned long size);
void kallsyms_remove(const void *addr);

// Finds the symbol holding addr: true with its size and addr's offset within it, or false.
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *size, unsigned long *offset);
// Looks up the name of the symbol holding addr into name (KSYM_NAME_LEN bytes); true if found.
bool kallsyms_lookup_name_of(unsigned long addr, char *name);
// "name" (or "0x<hex>" when no symbol holds addr) into buf of KSYM_SYMBOL_LEN bytes; returns length.
int sprint_symbol_no_offset(char *buf, unsigned long addr);
// "name+0xoff/0xsize" (or "0x<hex>") into buf of KSYM_SYMBOL_LEN bytes; returns length.
int sprint_symbol(char *buf, unsigned long addr);
