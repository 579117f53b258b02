"""Quantum k-means: swap-test distances against the Euclidean ones, the clustering steps, and
the scatter plots decoded from their PNGs."""

import matplotlib

matplotlib.use("Agg")

import matplotlib.image as mpimg  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from pytorvane.qnn.qcentroids.circuit import QCentroidsCircuits  # noqa: E402
from pytorvane.qnn.qcentroids.QCentroids import QCentroids  # noqa: E402


@pytest.mark.parametrize("num_qubits, dims", [(3, 2), (5, 4)])
def test_circuit_distance_is_the_euclidean_one_for_scaled_points(num_qubits, dims):
    rng = np.random.default_rng(num_qubits)
    circuits = QCentroidsCircuits(num_qubits)
    points = rng.uniform(0, 1 / np.sqrt(2), size=(12, dims))
    points[0] = 0  # a zero point has no encoding: its distance is the other point's norm
    for p in points[:4]:
        got = np.array([circuits.run(p, c) for c in points])
        want = np.linalg.norm(points - p, axis=1)
        np.testing.assert_allclose(got, want, atol=1e-7)
        np.testing.assert_array_equal(np.argsort(got, kind="stable")[1:], np.argsort(want, kind="stable")[1:])
    with pytest.raises(ValueError):
        QCentroidsCircuits(2)
    with pytest.raises(ValueError):
        circuits.run(np.ones(dims + 1), np.ones(dims + 1))


def test_defaults_and_preprocess():
    model = QCentroids()
    assert (model.k, model.epoch, model.qcentroids_circuits._register) == (3, 5, 1)
    points = np.array([[-15.0, -15.0], [15.0, 15.0]])
    assert model.preprocess(points) is points
    np.testing.assert_allclose(points, [[0, 0], [1 / np.sqrt(2), 1 / np.sqrt(2)]], atol=1e-15)


def test_initial_centres_are_rows_of_the_points():
    np.random.seed(0)
    points = np.arange(10.0).reshape(5, 2)
    centres = QCentroids(k=3).initialize_centers(points)
    assert centres.shape == (3, 2) and all(any((row == p).all() for p in points) for row in centres)


def test_assignment_takes_the_lowest_index_among_equal_distances():
    model = QCentroids()
    points = np.array([[0.1, 0.2], [0.6, 0.5], [0.55, 0.1]])
    labels = model.find_nearest_neighbour(points, np.array([[0.5, 0.5], [0.5, 0.5], [0.1, 0.2]]))
    np.testing.assert_array_equal(labels, [2.0, 0.0, 0.0])
    assert labels.dtype == np.float64
    np.testing.assert_array_equal(model.find_nearest_neighbour(points, np.zeros((0, 2))), [0, 0, 0])


def test_centroid_update():
    model = QCentroids()
    points = np.array([[0.0, 0.0], [2.0, 2.0], [5.0, 5.0]])
    np.testing.assert_allclose(model.find_centroids(points, np.array([0, 0, 1])), [[1, 1], [5, 5]])
    assert model.find_centroids(points, np.zeros(3)).shape == (1, 2)
    with pytest.warns(RuntimeWarning):
        gap = model.find_centroids(points, np.array([0, 2, 2]))
    assert np.isnan(gap[1]).all() and (gap[0] == 0).all() and (gap[2] == 3.5).all()


def _decoded_png(tmp_path, name):
    path = tmp_path / name
    plt.savefig(path)
    image = mpimg.imread(path)
    return len(np.unique(image.reshape(-1, image.shape[-1]), axis=0))


def test_draw_plot(tmp_path):
    plt.close("all")
    model = QCentroids()
    points = np.array([[0.1, 0.2], [0.3, 0.4]])
    model.draw_plot(points)
    labels = [t.get_text() for t in plt.gca().get_legend().get_texts()]
    assert labels == ["Data points"] and len(plt.gca().collections) == 1
    plt.figure()
    model.draw_plot(points, np.array([[0.2, 0.3]]), label=False)
    ax = plt.gca()
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Data points", "Centroids"]
    np.testing.assert_allclose(ax.collections[1].get_offsets(), [[0.2, 0.3]])
    assert _decoded_png(tmp_path, "scatter.png") > 1
    plt.close("all")


@pytest.mark.parametrize("epoch", [0, 2])
def test_run_clusters_and_shows_two_figures(capsys, tmp_path, epoch):
    plt.close("all")
    np.random.seed(5)
    QCentroids(k=2, epoch=epoch).run(n=12, std=0.5)
    assert capsys.readouterr().out == "".join(f"Iteration {i + 1}\n" for i in range(epoch))
    figures = [plt.figure(n) for n in plt.get_fignums()]
    assert [f.axes[0].get_title() for f in figures] == ["Original Data", f"Result after {epoch} iterations"]
    # The first figure shows the points before scaling (coordinates around the centres in [0, 10)).
    original = figures[0].axes[0].collections[0].get_offsets()
    scaled = figures[1].axes[0].collections[0].get_offsets()
    np.testing.assert_allclose(scaled, (np.asarray(original) + 15) / (30 * np.sqrt(2)))
    assert _decoded_png(tmp_path, "result.png") > 1
    plt.close("all")
