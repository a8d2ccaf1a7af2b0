"""Start-up: the command line, the hand-off files, the settings files and where the service listens."""

import re
import socket

import pytest
import requests

from rigd_process import port_is_free

BANNER = "API-Version: 2025-04-01"


def files_under(folder):
    return sorted(path for path in folder.rglob("*") if path.is_file())


# -- command line and hand-off files ---------------------------------------------------------------------


@pytest.mark.parametrize("count", [0, 2, 4])
def test_wrong_argument_count_exits_before_writing(sandbox_factory, count):
    sandbox = sandbox_factory()
    args = [str(sandbox.checkouts[i % 3]) for i in range(count)]

    result = sandbox.run(args=args)

    assert result.returncode == 1, result
    assert result.stdout.splitlines() == [
        BANNER,
        f"Error: the number of input path is not correct. len(sys.argv): {count + 1}",
    ]
    assert files_under(sandbox.tmp_root) == []


@pytest.mark.parametrize(
    "bad_position, kind",
    [(0, "missing"), (1, "missing"), (1, "regular file"), (2, "missing")],
)
def test_invalid_directory_stops_at_that_argument(sandbox_factory, bad_position, kind):
    sandbox = sandbox_factory()
    args = [str(path) for path in sandbox.checkouts]
    bad = sandbox.root / "not-a-checkout"
    if kind == "regular file":
        bad.write_text("a file, not a folder")
    args[bad_position] = str(bad)

    result = sandbox.run(args=args)

    assert result.returncode == 1, result
    assert result.stdout.splitlines() == [BANNER, f"The provided path '{bad}' is not a valid directory."]
    handoffs = sandbox.handoff_files()
    for position, path in enumerate(handoffs):
        if position < bad_position:
            assert path.read_bytes() == args[position].encode(), path
        else:
            assert not path.exists(), path


def test_successful_start_writes_arguments_verbatim_and_serves(sandbox_factory):
    sandbox = sandbox_factory()
    spaced = sandbox.root / "checkouts" / "Vidéo LLaVA copy"
    spaced.mkdir()
    # A trailing slash, a non-ASCII name with a space and a path relative to the working directory:
    # each must be published exactly as given, not normalised or resolved.
    args = [str(sandbox.checkouts[0]) + "/", str(spaced), "../checkouts/Megatron-DeepSpeed"]
    # Left over from an earlier run with longer paths: must be replaced, not overwritten in place.
    for path in sandbox.handoff_files():
        path.parent.mkdir(parents=True)
        path.write_text("/a/much/longer/path/from/an/earlier/run/of/the/service\n")

    service = sandbox.start(args=args)

    for path, argument in zip(sandbox.handoff_files(), args):
        assert path.read_bytes() == argument.encode()
    lines = service.stdout.splitlines()
    assert lines[0] == BANNER
    assert f"Serving on http://127.0.0.1:{service.port}" in lines
    assert (sandbox.home / "output").is_dir()
    assert requests.get(service.url("/logs"), timeout=10).status_code == 200


# -- settings ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("key", ["title", "description", "version", "allow_origins"])
def test_missing_required_setting_is_named(sandbox_factory, key):
    sandbox = sandbox_factory(settings={"api": {key: None}})

    result = sandbox.run()

    assert result.returncode == 1, result
    # The file's path embeds the test's name, so it must not be what names the key.
    message = result.stderr.replace(str(sandbox.root), "<sandbox>")
    assert re.search(rf"\b{key}\b", message), message
    assert re.search(r"\bapi\b", message), message
    assert "Serving on" not in result.stdout


@pytest.mark.parametrize("port", ["eighty", "8080.5", ""])
def test_non_integer_port_is_refused(sandbox_factory, port):
    sandbox = sandbox_factory(settings={"api": {"port": port}})

    result = sandbox.run()

    assert result.returncode == 1, result
    assert "port" in result.stderr.replace(str(sandbox.root), "<sandbox>")
    assert "Serving on" not in result.stdout


def test_python_environment_selects_the_settings_file(rigd_factory):
    info = {"title": "rigd (prod)", "description": "Production settings: 100% from prod.ini", "version": "9.8.7"}

    service = rigd_factory(environment="prod", settings={"api": info})

    assert requests.get(service.url("/openapi.json"), timeout=10).json()["info"] == info


def test_host_and_port_default_to_localhost_8080(sandbox_factory):
    if not port_is_free(8080):
        pytest.skip("port 8080 is in use on this machine, so the default port cannot be observed")
    sandbox = sandbox_factory(settings={"api": {"host": None, "port": None}})

    service = sandbox.start()

    assert (service.host, service.port) == ("127.0.0.1", 8080)
    assert "Serving on http://127.0.0.1:8080" in service.stdout.splitlines()
    assert requests.get("http://127.0.0.1:8080/openapi.json", timeout=10).status_code == 200


def test_taken_port_fails_the_start(sandbox_factory):
    sandbox = sandbox_factory()
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        sandbox.update_settings({"api": {"port": holder.getsockname()[1]}})

        result = sandbox.run()

    assert result.returncode != 0, result
    assert "Serving on" not in result.stdout


def test_packaged_mode_without_web_folder_fails_naming_it(sandbox_factory):
    sandbox = sandbox_factory(packaged=True)
    missing = sandbox.root / "no-web-ui-here"
    sandbox.update_settings({"machine": {"web_ui_dir": str(missing)}})

    result = sandbox.run()

    assert result.returncode == 1, result
    assert str(missing) in result.stderr
    assert "Serving on" not in result.stdout
