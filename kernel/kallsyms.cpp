// The symbol table: entries keyed by start address, so that the holder of an address is the
// last entry starting at or below it, if the address falls inside that entry.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "kernel/kallsyms.h"

namespace {

struct ksym {
	std::string name;
	unsigned long size;
};

struct ksym_table {
	std::shared_mutex lock;
	std::map<unsigned long, ksym> by_start;
};

ksym_table &table()
{
	static ksym_table *t = new ksym_table; // never destroyed: lookups may run during exit
	return *t;
}

// The size the host's dynamic symbol table gives for a symbol starting exactly at addr; 1 when
// addr is not the start of an exported symbol (dladdr then names the nearest one below, whose
// size says nothing about addr).
unsigned long host_symbol_size(const void *addr)
{
	Dl_info info;
	const ElfW(Sym) *sym = nullptr;
	if (!dladdr1(addr, &info, (void **)&sym, RTLD_DL_SYMENT) || !sym)
		return 1;
	if (info.dli_saddr != addr || sym->st_size == 0)
		return 1;
	return (unsigned long)sym->st_size;
}

// Copies the entry holding addr under the table's shared lock, the name (if asked) into
// KSYM_NAME_LEN bytes without allocating; false when no entry holds addr.
bool find(unsigned long addr, char *name, unsigned long *start, unsigned long *size)
{
	ksym_table &t = table();
	std::shared_lock<std::shared_mutex> g(t.lock);
	auto it = t.by_start.upper_bound(addr);
	if (it == t.by_start.begin())
		return false;
	--it;
	if (addr - it->first >= it->second.size)
		return false;
	if (name)
		snprintf(name, KSYM_NAME_LEN, "%s", it->second.name.c_str());
	*start = it->first;
	*size = it->second.size;
	return true;
}

} // namespace

void kallsyms_add(const char *name, const void *addr, unsigned long size)
{
	if (size == 0)
		size = host_symbol_size(addr);
	ksym_table &t = table();
	std::unique_lock<std::shared_mutex> g(t.lock);
	t.by_start[(unsigned long)addr] = ksym{name, size};
}

void kallsyms_remove(const void *addr)
{
	ksym_table &t = table();
	std::unique_lock<std::shared_mutex> g(t.lock);
	t.by_start.erase((unsigned long)addr);
}

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *size, unsigned long *offset)
{
	unsigned long start, sz;
	if (!find(addr, nullptr, &start, &sz))
		return false;
	if (size)
		*size = sz;
	if (offset)
		*offset = addr - start;
	return true;
}

bool kallsyms_lookup_name_of(unsigned long addr, char *name)
{
	unsigned long start, size;
	return find(addr, name, &start, &size);
}

int sprint_symbol_no_offset(char *buf, unsigned long addr)
{
	char name[KSYM_NAME_LEN];
	unsigned long start, size;
	int len;
	if (find(addr, name, &start, &size))
		len = snprintf(buf, KSYM_SYMBOL_LEN, "%s", name);
	else
		len = snprintf(buf, KSYM_SYMBOL_LEN, "0x%lx", addr);
	return len < KSYM_SYMBOL_LEN ? len : KSYM_SYMBOL_LEN - 1;
}

int sprint_symbol(char *buf, unsigned long addr)
{
	char name[KSYM_NAME_LEN];
	unsigned long start, size;
	int len;
	if (find(addr, name, &start, &size))
		len = snprintf(buf, KSYM_SYMBOL_LEN, "%s+0x%lx/0x%lx", name, addr - start, size);
	else
		len = snprintf(buf, KSYM_SYMBOL_LEN, "0x%lx", addr);
	return len < KSYM_SYMBOL_LEN ? len : KSYM_SYMBOL_LEN - 1;
}
