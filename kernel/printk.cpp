// The kernel log and the kernel's printf.
//
// The formatter parses every conversion itself and fetches each argument with its own type, so
// that the kernel extensions (%ps, %pS) and the kernel's rules ("(null)", truncation that counts
// only what was written) hold; a single, already fetched value is then rendered by the host's
// snprintf, which is exact for the C conversions.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/kallsyms.h"
#include "kernel/printk.h"

#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

// The kernel's limit for one formatted record.
constexpr size_t PRINTK_LINE_MAX = 1024;
constexpr size_t PRINTK_RING_RECORDS = 16384;

enum length_mod { LEN_NONE, LEN_HH, LEN_H, LEN_L, LEN_LL, LEN_Z, LEN_T, LEN_J };

// Output cursor over buf[0, size): pos never passes size - 1, so the NUL always fits.
struct out_buf {
	char *buf;
	size_t size;
	size_t pos;

	bool full() const { return pos + 1 >= size; }
	size_t room() const { return size - pos; }

	void put(const char *s, size_t n)
	{
		if (full())
			return;
		size_t m = n < room() - 1 ? n : room() - 1;
		memcpy(buf + pos, s, m);
		pos += m;
	}

	// Host snprintf into the remaining room; keeps only what fit.
	template <typename... A>
	void host(const char *cfmt, A... a)
	{
		if (full())
			return;
		int n = snprintf(buf + pos, room(), cfmt, a...);
		if (n <= 0)
			return;
		size_t m = (size_t)n < room() - 1 ? (size_t)n : room() - 1;
		pos += m;
	}
};

// Builds "%<flags>*[.*]<len><conv>" for one conversion; width and precision are then passed as
// int arguments, which also carries the kernel's meaning of a negative '*' width (left-justify)
// and a negative '.*' precision (none).
void build_conv(char *cfmt, const char *flags, size_t nflags, bool has_prec, const char *len, char conv)
{
	char *p = cfmt;
	*p++ = '%';
	memcpy(p, flags, nflags);
	p += nflags;
	*p++ = '*';
	if (has_prec) {
		*p++ = '.';
		*p++ = '*';
	}
	for (; *len; len++)
		*p++ = *len;
	*p++ = conv;
	*p = '\0';
}

long long fetch_signed(length_mod len, va_list *ap)
{
	switch (len) {
	case LEN_HH:
		return (signed char)va_arg(*ap, int);
	case LEN_H:
		return (short)va_arg(*ap, int);
	case LEN_L:
		return va_arg(*ap, long);
	case LEN_LL:
		return va_arg(*ap, long long);
	case LEN_Z:
		return va_arg(*ap, ssize_t);
	case LEN_T:
		return va_arg(*ap, ptrdiff_t);
	case LEN_J:
		return va_arg(*ap, intmax_t);
	default:
		return va_arg(*ap, int);
	}
}

unsigned long long fetch_unsigned(length_mod len, va_list *ap)
{
	switch (len) {
	case LEN_HH:
		return (unsigned char)va_arg(*ap, unsigned int);
	case LEN_H:
		return (unsigned short)va_arg(*ap, unsigned int);
	case LEN_L:
		return va_arg(*ap, unsigned long);
	case LEN_LL:
		return va_arg(*ap, unsigned long long);
	case LEN_Z:
		return va_arg(*ap, size_t);
	case LEN_T:
		return (unsigned long long)va_arg(*ap, ptrdiff_t);
	case LEN_J:
		return va_arg(*ap, uintmax_t);
	default:
		return va_arg(*ap, unsigned int);
	}
}

// Record seq lives in slots[seq % PRINTK_RING_RECORDS]; [first_seq, next_seq) are the live ones.
struct ring_state {
	std::mutex lock;
	printk_record slots[PRINTK_RING_RECORDS];
	u64 next_seq = 1;
	u64 first_seq = 1;
};

ring_state &ring()
{
	static ring_state *r = new ring_state; // never destroyed: printk may run during exit
	return *r;
}

int console_level_from_env()
{
	const char *s = getenv("TAV_CONSOLE_LOGLEVEL");
	if (!s || !*s)
		return -1;
	char *end;
	long v = strtol(s, &end, 10);
	if (*end != '\0')
		return -1;
	return (int)v;
}

std::atomic<int> &console_level()
{
	static std::atomic<int> level{console_level_from_env()};
	return level;
}

// Strips the KERN_SOH headers at the start of text; the last level digit wins.
const char *parse_level(const char *text, int *level)
{
	*level = LOGLEVEL_DEFAULT;
	while (text[0] == KERN_SOH[0] && text[1] != '\0') {
		char c = text[1];
		if (c >= '0' && c <= '7')
			*level = c - '0';
		else if (c != 'c' && c != 'd')
			break;
		text += 2;
	}
	return text;
}

} // namespace

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	if (size == 0)
		return 0;
	out_buf out{buf, size, 0};
	va_list ap;
	va_copy(ap, args);

	const char *f = fmt;
	while (*f && !out.full()) {
		if (*f != '%') {
			const char *lit = f;
			while (*f && *f != '%')
				f++;
			out.put(lit, f - lit);
			continue;
		}
		const char *conv_start = f++;

		char flags[8];
		size_t nflags = 0;
		while (*f == '-' || *f == '+' || *f == ' ' || *f == '#' || *f == '0') {
			if (nflags < sizeof(flags))
				flags[nflags++] = *f;
			f++;
		}

		int width = 0;
		if (*f == '*') {
			width = va_arg(ap, int);
			f++;
		} else {
			while (*f >= '0' && *f <= '9')
				width = width * 10 + (*f++ - '0');
		}

		bool has_prec = false;
		int prec = 0;
		if (*f == '.') {
			has_prec = true;
			f++;
			if (*f == '*') {
				prec = va_arg(ap, int);
				f++;
			} else {
				while (*f >= '0' && *f <= '9')
					prec = prec * 10 + (*f++ - '0');
			}
		}

		length_mod len = LEN_NONE;
		if (f[0] == 'h' && f[1] == 'h') {
			len = LEN_HH;
			f += 2;
		} else if (f[0] == 'l' && f[1] == 'l') {
			len = LEN_LL;
			f += 2;
		} else if (*f == 'h') {
			len = LEN_H;
			f++;
		} else if (*f == 'l') {
			len = LEN_L;
			f++;
		} else if (*f == 'L' || *f == 'q') {
			len = LEN_LL;
			f++;
		} else if (*f == 'z' || *f == 'Z') {
			len = LEN_Z;
			f++;
		} else if (*f == 't') {
			len = LEN_T;
			f++;
		} else if (*f == 'j') {
			len = LEN_J;
			f++;
		}

		char conv = *f;
		if (conv == '\0') {
			// A lone '%' at the end is kept as written.
			out.put(conv_start, f - conv_start);
			break;
		}
		f++;

		char cfmt[32];
		switch (conv) {
		case '%':
			out.put("%", 1);
			break;
		case 'd':
		case 'i':
			build_conv(cfmt, flags, nflags, has_prec, "ll", conv);
			if (has_prec)
				out.host(cfmt, width, prec, fetch_signed(len, &ap));
			else
				out.host(cfmt, width, fetch_signed(len, &ap));
			break;
		case 'u':
		case 'x':
		case 'X':
		case 'o':
			build_conv(cfmt, flags, nflags, has_prec, "ll", conv);
			if (has_prec)
				out.host(cfmt, width, prec, fetch_unsigned(len, &ap));
			else
				out.host(cfmt, width, fetch_unsigned(len, &ap));
			break;
		case 'c':
			build_conv(cfmt, flags, nflags, false, "", 'c');
			out.host(cfmt, width, va_arg(ap, int));
			break;
		case 's': {
			const char *s = va_arg(ap, const char *);
			if (!s)
				s = "(null)";
			build_conv(cfmt, flags, nflags, has_prec, "", 's');
			if (has_prec)
				out.host(cfmt, width, prec, s);
			else
				out.host(cfmt, width, s);
			break;
		}
		case 'p': {
			unsigned long addr = (unsigned long)va_arg(ap, void *);
			char sym[KSYM_SYMBOL_LEN];
			if (*f == 's') {
				sprint_symbol_no_offset(sym, addr);
				f++;
			} else if (*f == 'S') {
				sprint_symbol(sym, addr);
				f++;
			} else {
				snprintf(sym, sizeof(sym), "0x%lx", addr);
			}
			// Only '-' matters for the rendered text; '0' and the others do not apply to it.
			bool left = memchr(flags, '-', nflags) != nullptr;
			out.host(left ? "%-*s" : "%*s", width, sym);
			break;
		}
		default:
			// Not a conversion this formatter knows: shown as written, no argument taken.
			out.put(conv_start, f - conv_start);
			break;
		}
	}
	va_end(ap);
	buf[out.pos] = '\0';
	return (int)out.pos;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

int vprintk(const char *fmt, va_list args)
{
	char line[PRINTK_LINE_MAX];
	int n = vscnprintf(line, sizeof(line), fmt, args);
	int level;
	const char *text = parse_level(line, &level);
	size_t len = (size_t)n - (size_t)(text - line);

	ring_state &r = ring();
	{
		std::lock_guard<std::mutex> g(r.lock);
		u64 seq = r.next_seq++;
		printk_record &slot = r.slots[seq % PRINTK_RING_RECORDS];
		slot.seq = seq;
		slot.level = level;
		slot.text.assign(text, len);
		if (seq - r.first_seq >= PRINTK_RING_RECORDS)
			r.first_seq = seq - PRINTK_RING_RECORDS + 1;
	}

	if (level <= console_level().load(std::memory_order_relaxed)) {
		// One write per record, so that lines of concurrent threads do not interleave.
		char echo[PRINTK_LINE_MAX + 8];
		int e = snprintf(echo, sizeof(echo), "<%d>%.*s%s", level, (int)len, text,
				 len && text[len - 1] == '\n' ? "" : "\n");
		fwrite(echo, 1, (size_t)e < sizeof(echo) ? (size_t)e : sizeof(echo) - 1, stderr);
	}
	return (int)len;
}

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vprintk(fmt, args);
	va_end(args);
	return n;
}

std::vector<printk_record> printk_records_since(u64 seq)
{
	ring_state &r = ring();
	std::lock_guard<std::mutex> g(r.lock);
	std::vector<printk_record> out;
	u64 from = seq + 1 > r.first_seq ? seq + 1 : r.first_seq;
	if (from < r.next_seq)
		out.reserve(r.next_seq - from);
	for (u64 s = from; s < r.next_seq; s++)
		out.push_back(r.slots[s % PRINTK_RING_RECORDS]);
	return out;
}

u64 printk_last_seq()
{
	ring_state &r = ring();
	std::lock_guard<std::mutex> g(r.lock);
	return r.next_seq - 1;
}

std::string dmesg_text()
{
	std::string out;
	for (const printk_record &rec : printk_records_since(0)) {
		out += '<';
		out += (char)('0' + rec.level);
		out += '>';
		out += rec.text;
		if (rec.text.empty() || rec.text.back() != '\n')
			out += '\n';
	}
	return out;
}

void printk_ring_clear()
{
	ring_state &r = ring();
	std::lock_guard<std::mutex> g(r.lock);
	// Sequence numbers keep increasing, so a capture taken before the clear stays valid.
	r.first_seq = r.next_seq;
}

void printk_set_console_level(int level)
{
	console_level().store(level, std::memory_order_relaxed);
}

printk_capture::printk_capture() : start_(printk_last_seq()) {}

std::vector<printk_record> printk_capture::records() const
{
	return printk_records_since(start_);
}

std::vector<std::string> printk_capture::texts() const
{
	std::vector<std::string> out;
	for (printk_record &rec : records())
		out.push_back(std::move(rec.text));
	return out;
}

size_t printk_capture::count(const std::string &text) const
{
	size_t n = 0;
	for (const printk_record &rec : records())
		n += rec.text == text;
	return n;
}

size_t printk_capture::count_containing(const std::string &needle) const
{
	size_t n = 0;
	for (const printk_record &rec : records())
		n += rec.text.find(needle) != std::string::npos;
	return n;
}
