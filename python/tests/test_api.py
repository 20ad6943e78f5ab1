"""The public surface: the stubs describe it, and every part documents itself."""

import ast
import inspect
import pathlib
import pydoc

import plim


def stub_tree():
    path = pathlib.Path(plim.__file__).with_name("__init__.pyi")
    return ast.parse(path.read_text())


def test_stubs_have_every_public_name_and_parameter():
    tree = stub_tree()
    stubbed = {n.name: n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    assert set(plim.__all__) <= set(stubbed)
    for name, node in stubbed.items():
        obj = getattr(plim, name)
        defs = [node] if isinstance(node, ast.FunctionDef) else [
            d for d in node.body if isinstance(d, ast.FunctionDef)]
        for d in defs:
            target = obj if d is node else getattr(obj, d.name)
            if isinstance(target, property) or d.name in ("__enter__", "__iter__", "__next__"):
                continue
            try:
                real = list(inspect.signature(target).parameters)
            except ValueError:  # a built-in without a signature
                continue
            stub = [a.arg for a in d.args.posonlyargs + d.args.args + d.args.kwonlyargs]
            assert stub == real, (name, d.name)


def test_help_reads_like_the_manual():
    text = pydoc.render_doc(plim, renderer=pydoc.plaintext)
    for phrase in ["import plim as gzip", "threads=", "limit=", "BadGzipFile", "Decompressor"]:
        assert phrase in text
    for name in plim.__all__:
        assert inspect.getdoc(getattr(plim, name)), name
    for cls in [plim.GzipFile, plim.Compressor, plim.Decompressor]:
        for attr in ["read", "write", "compress", "decompress", "flush", "close"]:
            if hasattr(cls, attr) and attr in vars(cls):
                assert inspect.getdoc(getattr(cls, attr)), (cls.__name__, attr)
