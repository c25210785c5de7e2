"""Specctra design and session text as nested lists, for the test helpers
that read them (the replay router and the pcbnew session maker). A helper
copied elsewhere takes this file with it."""


def tokens(text):
    """Specctra text as nested lists; a bare string_quote sets the quote."""
    quote = '"'
    stack = [[]]
    i = 0
    take_quote = False
    while i < len(text):
        c = text[i]
        if c.isspace():
            i += 1
        elif c in "()":
            take_quote = False
            if c == "(":
                stack.append([])
            else:
                done = stack.pop()
                stack[-1].append(done)
            i += 1
        elif take_quote:
            quote = c
            stack[-1].append(c)
            take_quote = False
            i += 1
        elif c == quote:
            end = text.index(quote, i + 1)
            stack[-1].append(text[i + 1:end])
            i = end + 1
        else:
            j = i
            while j < len(text) and not text[j].isspace() and text[j] not in "()":
                j += 1
            stack[-1].append(text[i:j])
            take_quote = text[i:j] == "string_quote"
            i = j
    return stack[0][0]


def children(node, head):
    return [c for c in node if isinstance(c, list) and c and c[0] == head]
