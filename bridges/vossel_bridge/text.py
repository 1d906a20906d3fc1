"""Text: long text cut into chunks of what one model call can say."""

import re
import unicodedata

# Seconds of speech a character takes: CJK scripts carry a syllable or more per character and
# are spoken at about 4 to 5 characters a second, other scripts at about 15 characters a second.
# The slower rate is used, so a chunk never holds more speech than its model can make.
CJK_CHAR_SECONDS = 1 / 4
OTHER_CHAR_SECONDS = 1 / 15


def speaking_seconds(text):
    """How long `text` takes to say, roughly."""
    wide = sum(1 for char in text if unicodedata.east_asian_width(char) in "WF")
    return wide * CJK_CHAR_SECONDS + (len(text) - wide) * OTHER_CHAR_SECONDS


# The look-behinds and possessive runs keep matching linear in a long run of marks: a match can
# only start where a run starts, and a run that fails is never backtracked into.
_SENTENCE_END = re.compile(r"(?<![.!?;…])[.!?;…]++[\"'”’)\]]*+\s+|(?<![。！？；])[。！？；]++[”’）」』]*+\s*|\n\s*")
_CLAUSE_END = re.compile(r"[,:，、：]\s*|\s+")


def split_text(text, limit, measure=len):
    """Chunks that `measure` at most `limit` (characters by default, or seconds with
    `speaking_seconds`), cut at sentence ends where possible, then at clause ends or spaces, and
    only as a last resort inside a word. Punctuation alone never makes a chunk. `measure` must add
    up over characters: each piece is measured once and chunks are summed, so the work grows with
    the text's length, not with its square."""
    text = text.strip()
    if limit is None or measure(text) <= limit:
        return [text]
    size = _Sizes(limit, measure)
    # Generators throughout: a long text is never held as a list of its many small pieces.
    pieces = (piece for sentence in _pieces(text, _SENTENCE_END) for piece in _cut(sentence, size))
    return [chunk for chunk in _keep_words(size.pack(pieces), limit, measure) if _says_something(chunk)]


class _Sizes:
    """Sums of `measure` over pieces, with the test against the limit."""

    def __init__(self, limit, measure):
        self.limit = limit
        self.measure = measure
        self._chars = {}

    def fits(self, cost, text=None):
        """Whether `cost` is within the limit. `text` gives what a sum of costs was taken over:
        float sums drift by far less than the margin, and within it the text is measured whole,
        so that a sum decides as the whole text's measure would."""
        if text is None or isinstance(cost, int):
            return cost <= self.limit
        if abs(cost - self.limit) > 1e-9 * max(1.0, abs(self.limit)):
            return cost < self.limit
        return self.measure(text()) <= self.limit

    def char(self, char):
        cost = self._chars.get(char)
        if cost is None:
            cost = self._chars[char] = self.measure(char)
        return cost

    def stripped(self, piece):
        """The costs of `piece`, of its leading and of its trailing white space."""
        lead = len(piece) - len(piece.lstrip())
        trail = len(piece) - len(piece.rstrip()) if lead < len(piece) else 0
        return (self.measure(piece), self.measure(piece[:lead]) if lead else 0,
                self.measure(piece[len(piece) - trail:]) if trail else 0)

    def pack(self, pieces, strip=True):
        """Yields `pieces` joined in order, each run as long as it fits stripped."""
        current, cost, lead = [], 0, 0
        for piece in pieces:
            whole, piece_lead, piece_trail = self.stripped(piece)
            if current and not self.fits(cost - lead + whole - piece_trail,
                                         lambda: ("".join(current) + piece).strip()):
                yield from _nonempty("".join(current), strip)
                current, cost = [], 0
            if not current:
                lead = piece_lead
            current.append(piece)
            cost += whole
        if current:
            yield from _nonempty("".join(current), strip)


def _nonempty(chunk, strip):
    if strip:
        chunk = chunk.strip()
    if chunk:
        yield chunk


_WORD = re.compile(r"\w")


def _keep_words(chunks, limit, measure):
    """Chunks without a letter or digit (a final "." or "…") joined to their neighbour where the
    two still fit: a model would speak the mark or make nothing of it. One that cannot be joined
    is its own chunk (the caller drops it when it holds nothing but punctuation)."""
    last = None
    for chunk in chunks:
        if last is not None and (not _WORD.search(chunk) or not _WORD.search(last)):
            joined = _glue(last, chunk)
            if measure(joined) <= limit:
                last = joined
                continue
        if last is not None:
            yield last
        last = chunk
    if last is not None:
        yield last


def _says_something(chunk):
    # Letters, digits and symbols (★, emoji) can be spoken; punctuation and spaces alone cannot.
    return any(not unicodedata.category(char).startswith(("P", "Z", "C")) for char in chunk)


def _glue(first, second):
    # The space the cut took away; CJK text has none between sentences.
    wide = any(unicodedata.east_asian_width(char) in "WF" for char in (first[-1], second[0]))
    return first + second if wide else first + " " + second


def _pieces(text, pattern):
    """Yields `text` cut after each match of `pattern`, keeping every character."""
    start = 0
    for match in pattern.finditer(text):
        if match.end() > start:
            yield text[start:match.end()]
            start = match.end()
    if start < len(text):
        yield text[start:]


def _cut(sentence, size):
    """Yields `sentence` as pieces that fit: runs of its clauses, and heads of a clause too long
    to fit."""
    if size.fits(size.measure(sentence)):
        yield sentence
        return
    yield from size.pack(_clauses(sentence, size), strip=False)


def _clauses(sentence, size):
    for clause in _pieces(sentence, _CLAUSE_END):
        start = 0
        if not size.fits(size.measure(clause)):
            while (end := _longest_head(clause, start, size)) < len(clause):
                yield clause[start:end]
                start = end
        yield clause[start:] if start else clause


def _longest_head(text, start, size):
    """The end of the longest `text[start:end]` that fits; at least start + 1."""
    end, cost = start, 0
    while end < len(text):
        cost += size.char(text[end])
        if end > start and not size.fits(cost, lambda: text[start:end + 1]):
            break
        end += 1
    return end
