"""What the HTTP-against-kicad-cli benches share around their rows: a scratch
folder with its own HOME and a server on it, taken down and deleted however
the run ends, and the verdict line."""
import contextlib
import os
import shutil
import statistics
import tempfile

from edit_vs_kicad import Server


@contextlib.contextmanager
def server_in_scratch(build, prefix):
    """(work, home, server): a new folder, the HOME inside it that the server
    and the peers share, and the server of `build` started on that HOME."""
    work = tempfile.mkdtemp(prefix=prefix)
    server = None
    try:
        home = os.path.join(work, "home")
        os.makedirs(home)
        server = Server(build, home)
        yield work, home, server
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)


def ratio_summary(label, got, target, digits=2):
    """Prints a row's worst, median and best ratio over its runs; whether the
    median meets the target."""
    med = statistics.median(got)
    print(f"{label}: ratio worst {min(got):.{digits}f}x  median {med:.{digits}f}x  best {max(got):.{digits}f}x "
          f"over {len(got)} runs (target median >= {target})")
    return med >= target


def print_verdict(ok):
    print("targets met" if ok else "targets NOT met")
