"""The type stub tavlex/__init__.pyi names what the module has, no more and no less, so that editors
complete the real names."""
import ast
import os

import tavlex

STUB = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tavlex", "__init__.pyi")


def stub_names():
    tree = ast.parse(open(STUB).read())
    top, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            top.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            top.add(node.target.id)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {n.name for n in node.body if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))} | \
                {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)} | \
                {t.id for n in node.body if isinstance(n, ast.Assign) for t in n.targets if isinstance(t, ast.Name)}
    return top - {"FloatArray"}, members


def public(names):
    return {n for n in names if not n.startswith("_")}


def test_the_stub_and_the_module_name_the_same_things():
    top, members = stub_names()
    assert top == public(dir(tavlex))
    for cls in ["Client", "Frame", "State", "Descriptions", "RigidBodyDescription", "SkeletonDescription",
                "MarkerSetDescription", "ForcePlateDescription", "DeviceDescription", "Reply"]:
        real = getattr(tavlex, cls)
        if cls == "State":
            assert members[cls] == set(real.__members__), cls
        elif hasattr(real, "__dataclass_fields__"):
            assert members[cls] == set(real.__dataclass_fields__), cls
        else:
            assert public(members[cls]) == public(dir(real)) - public(dir(object)), cls
