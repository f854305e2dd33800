#  include <future>
