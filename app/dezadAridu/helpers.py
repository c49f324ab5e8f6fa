"""Stand-in for dezadAridu.helpers: exchange-prefixed security codes and the stock list."""

# Names the rule below; the native tick decoders apply the same rule without
# calling back into Python while code_add_prefix is this function.
PREFIX_RULE = "leading-digit-1"


def _exchange(digits):
    # Six digits: Shanghai for 5, 6, 7 and 9; longer (option contracts): Shanghai for 1.
    if len(digits) <= 6:
        return "SH" if digits[0] in "5679" else "SZ"
    return "SH" if digits[0] == "1" else "SZ"


def _is_prefixed(code):
    return len(code) > 3 and code[2] == "." and code[:2].isascii() and code[:2].isupper()


def code_add_prefix(code):
    """'SH.600588' / 'SZ.300331' for a bare code (number or digit text); a prefixed code unchanged."""
    if isinstance(code, str):
        if _is_prefixed(code):
            return code
        if not (code.isascii() and code.isdigit()):
            raise ValueError("not a security code: %r" % (code,))
        digits = code.zfill(6)
    elif isinstance(code, int) and code >= 0:
        digits = "%06d" % code
    else:
        raise ValueError("not a security code: %r" % (code,))
    return "%s.%s" % (_exchange(digits), digits)


# The stock list of the outside source: mappings with "code" and "name", in the
# source's order. No web source is reachable here; a feeder fills this list.
STOCK_LIST = []


def get_codes_from_web():
    """The current stock list, a list of {"code", "name"} mappings (empty without a source)."""
    return [dict(r) for r in STOCK_LIST]
